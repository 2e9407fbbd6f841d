#!/usr/bin/env python3
"""A file in the notes to oneself, in the real window: a file dropped onto the
own dialog and sent is `Ready` at once (nothing goes to the relay) and its
row offers saving; saved through the program's own save dialog (which opens
no larger than the window, or than its own minimum) it lands with equal bytes
and leaves nothing beside it; saved onto a file that exists, the
dialog asks first (cancelled, the file stays as it was; confirmed, it is
replaced); after a restart it is still there to save again.

    file_notes_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
# More than one part of a parcel, with an odd tail.
SIZE = 1_048_577
NAME = "field report.bin"
CYRILLIC = re.compile("[\u0400-\u04FF]")


def attachments(page):
    """The attachments of the own dialog's snapshot, in message order."""
    snap = page.value("open_dialog_snapshot")
    if snap is None:
        return []
    return [a for m in snap["messages"] for a in m.get("attachments", [])]


def ready_attachment(page, timeout):
    def probe():
        found = attachments(page)
        return found[0] if len(found) == 1 and found[0]["transfer"] == "Ready" else None
    return rp.wait_for(probe, timeout)


def open_notes(page):
    if page.state()["menu_open"]:
        page.click("menu_close")
    if page.state()["screen"] != "Chat":
        page.wait("group_feed_owner_screen")
        page.click("note_button")
    return page.wait_state(lambda s: s["screen"] == "Chat", 10) is not None and page.appears("chat_messages")


def save_through_dialog(page, aid, target):
    """Clicks the row's save and answers the program's save dialog with target;
    True once the saved file is there."""
    shown = rp.w.x_windows()
    known = {w[0] for w in shown}
    page.click(f"attachment_{aid}_save")
    dialog = rp.wait_for(lambda: [w for w in rp.w.x_windows() if w[0] not in known], 15)
    # Its own minimum, which the toolkit keeps, may be wider than the window.
    least = rp.w.normal_hints(dialog[0][0])[0] if dialog else None
    check("the save dialog opens no larger than the window, or than its own minimum",
          bool(dialog) and least is not None and len(shown) == 1
          and all(dialog[0][k] <= max(shown[0][k], least[k - 1]) for k in (1, 2)),
          rp.json_of([dialog and dialog[0][1:], least, [w[1:] for w in shown]]))
    if not ls.choose_in_file_dialog(known, target, save=True):
        return False
    return bool(rp.wait_for(lambda: os.path.isfile(target), 10))


def save_over(page, aid, target, replace):
    """Saves onto target, which exists, through the program's dialog, and
    answers the dialog's question: Replace (Return, its default) or Cancel
    (Escape, then the chooser is cancelled too). (asked, untouched while
    asking, chooser stayed on cancel, every dialog gone)."""
    before = read(target)
    known = ls.shown_windows()
    page.click(f"attachment_{aid}_save")
    chooser = rp.wait_for(lambda: ls.shown_windows() - known, 15)
    if not chooser:
        raise rp.PageError("no save dialog opened")
    wid = sorted(chooser)[0]
    ls.xdotool(["windowfocus", "--sync", wid], ["key", "--clearmodifiers", "ctrl+l"],
            ["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "10", target], ["key", "Return"])
    question = rp.wait_for(lambda: ls.shown_windows() - known - {wid}, 10)
    asked = bool(question) and wid in ls.shown_windows()
    untouched = read(target) == before
    stayed = True
    if question:
        ls.xdotool(["windowfocus", "--sync", sorted(question)[0]], ["key", "Return" if replace else "Escape"])
        if not replace:
            stayed = bool(rp.wait_for(lambda: ls.shown_windows() - known == {wid}, 10))
            ls.xdotool(["windowfocus", "--sync", wid], ["key", "Escape"])
    gone = bool(rp.wait_for(lambda: not (ls.shown_windows() - known), 15))
    return asked, untouched, stayed, gone


def read(path):
    with open(path, "rb") as f:
        return f.read()


def send_and_wait(page, relay, source):
    """Drops source onto the own dialog and sends it; the Ready attachment or
    None."""
    rp.create_group(page, relay.url, "Files", size=2)
    check("the note button opens the own dialog", open_notes(page))
    check("the own dialog starts without files", attachments(page) == [])

    ls.drop_at(page, [source], "chat_messages")
    check("the dropped file waits in the composer",
          page.wait_text("chat_pending_attachment_name", NAME, 10), str(page.text("chat_pending_attachment_name")))
    chip = page.text("chat_pending_attachment")
    check("the waiting file's size reads in English", "1.0 MB" in chip and not CYRILLIC.search(chip), repr(chip))
    rp.wait_for(lambda: page.enabled("chat_send_button"), 5)
    page.click("chat_send_button")

    a = ready_attachment(page, 20)
    check("the sent file is Ready in the core's dialog snapshot", a is not None, rp.json_of(attachments(page)))
    if a is None:
        return None
    check("under its own name and size", a["filename"] == NAME and a["size"] == SIZE, rp.json_of(a))
    aid = a["attachment_id"]
    check("the row shows the ready state",
          bool(rp.wait_for(lambda: page.attr(f"attachment_{aid}", "data-transfer") == "Ready", 10)),
          str(page.attr(f"attachment_{aid}", "data-transfer")))
    check("and offers saving", page.appears(f"attachment_{aid}_save", 5))
    check("with no progress left", page.find(f"attachment_{aid}_progress") is None)
    row = page.text(f"attachment_{aid}")
    check("the row's size reads in English", "1.0 MB" in row and not CYRILLIC.search(row), repr(row))
    snap = page.value("open_dialog_snapshot")
    check("the note is Sent", [m["delivery"] for m in snap["messages"]] == ["Sent"], rp.json_of(snap["messages"]))
    check("the caption the core wrote for it is English",
          [m["text"] for m in snap["messages"]] == [f"File · {NAME} · 1.0 MB"], rp.json_of(snap["messages"]))
    parcel = [line for line in relay.requests() if " /parcel" in line]
    check("the relay was asked nothing about parcels", parcel == [], rp.json_of(parcel))
    page.screenshot("ready")
    return a


def scenario(page):
    content = os.urandom(SIZE)
    source = os.path.join(page.home, NAME)
    with open(source, "wb") as f:
        f.write(content)
    saves = os.path.join(page.home, "saved")
    os.makedirs(saves)

    page.start()
    # The relay stays up until the file is ready: the pump works only online,
    # and what it asks the relay for is logged.
    relay = rp.Relay(args=("--log",))
    try:
        a = send_and_wait(page, relay, source)
    finally:
        relay.close()
    if a is None:
        return
    aid = a["attachment_id"]

    target = os.path.join(saves, "copy.bin")
    check("the program's save dialog takes the target", save_through_dialog(page, aid, target))
    # The save is written whole before it is renamed into place: once the
    # name is there the bytes are too.
    check("the saved file has equal bytes", os.path.isfile(target) and read(target) == content,
          f"{os.path.getsize(target) if os.path.isfile(target) else None} bytes")
    check("the core reports no error", page.state()["last_error"] is None, rp.json_of(page.state()["last_error"]))
    check("nothing else is left beside it", sorted(os.listdir(saves)) == ["copy.bin"], rp.json_of(os.listdir(saves)))

    # Saving onto a file that is there asks first.
    old = b"the user's own older file\n"
    with open(target, "wb") as f:
        f.write(old)
    asked, untouched, stayed, gone = save_over(page, aid, target, replace=False)
    check("saving over an existing file asks before it overwrites", asked)
    check("nothing is written while it asks", untouched)
    check("cancelling the question keeps the save dialog open", stayed)
    check("cancelled, every dialog is gone", gone)
    # No write comes late either.
    late = rp.wait_for(lambda: read(target) != old, 1)
    check("cancelled, the existing file keeps its bytes", not late, f"{len(read(target))} bytes")
    check("and nothing is left beside it", sorted(os.listdir(saves)) == ["copy.bin"], rp.json_of(os.listdir(saves)))
    asked, untouched, _, gone = save_over(page, aid, target, replace=True)
    check("asked again, and nothing written before the answer", asked and untouched)
    check("confirmed, the dialog is gone", gone)
    check("confirmed, the file is replaced with the attachment's bytes",
          bool(rp.wait_for(lambda: read(target) == content, 10)), f"{len(read(target))} bytes")
    check("the core reports no error after replacing", page.state()["last_error"] is None,
          rp.json_of(page.state()["last_error"]))
    check("and still nothing beside it", sorted(os.listdir(saves)) == ["copy.bin"], rp.json_of(os.listdir(saves)))

    # The next start has the file still, ready to save once more.
    page.restart()
    check("after a restart the notes open again", open_notes(page))
    a = ready_attachment(page, 10)
    check("the file is still Ready", a is not None and a["attachment_id"] == aid, rp.json_of(attachments(page)))
    if a is None:
        return
    again = os.path.join(saves, "again.bin")
    check("it saves again through the dialog", save_through_dialog(page, aid, again))
    check("with equal bytes", os.path.isfile(again) and read(again) == content)
    check("the first copy is untouched", read(target) == content)
    check("and nothing else is left", sorted(os.listdir(saves)) == ["again.bin", "copy.bin"],
          rp.json_of(os.listdir(saves)))


if __name__ == "__main__":
    sys.exit(rp.run("file_notes", scenario))
