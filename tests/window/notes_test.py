#!/usr/bin/env python3
"""Notes to oneself in the real window: the owner's note button opens the own
dialog; a message typed and sent with the composer lands in the core's dialog
snapshot and its bubble is drawn from that snapshot (a message sent past the
page shows up too, and all of them again after a restart); markup in a message
stays text.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    notes_test.py <build-dir>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402

check = rp.check
MARKUP = "<img src=x onerror=alert(1)>"


def snapshot_texts(page):
    snap = page.value("open_dialog_snapshot")
    return None if snap is None else [m["text"] for m in snap["messages"]], snap


def bubble_texts(page):
    """Texts of the drawn bubbles, in order, from the DOM."""
    return page.execute("""
      const list = document.querySelector('[data-testid=chat_messages]');
      if (!list) return null;
      return [...list.querySelectorAll('[data-testid^=chat_bubble_]')].map((b) => b.textContent);""")


def send(page, text):
    page.type("chat_input", text)
    rp.wait_for(lambda: page.enabled("chat_send_button"), 5)
    page.click("chat_send_button")


def notes(page):
    page.start()
    relay = rp.Relay()
    try:
        rp.create_group(page, relay.url, "Notes", size=2)
    finally:
        relay.close()  # nothing below needs the network

    page.click("note_button")
    st = page.wait_state(lambda s: s["screen"] == "Chat", 10)
    check("the note button opens the own dialog",
          st is not None and st["dialog_peer_slot"] == 1 and page.appears("chat_messages"),
          rp.json_of(st and [st["screen"], st["dialog_peer_slot"]]))
    texts, snap = snapshot_texts(page)
    check("the own dialog starts empty", texts == [] and bubble_texts(page) == [], rp.json_of(snap))
    check("send is disabled with an empty draft", page.enabled("chat_send_button") is False)

    # Enter only breaks the line; the draft is the core's after every key.
    page.type("chat_input", "first line" + rp.ENTER + "  second ")
    st = page.wait_state(lambda s: s["dialog_draft"] == "first line\n  second ", 10)
    check("the draft reaches the core with its line break", st is not None,
          rp.json_of(page.state()["dialog_draft"]))
    check("Enter sends nothing", snapshot_texts(page)[0] == [])
    rp.wait_for(lambda: page.enabled("chat_send_button"), 5)
    page.click("chat_send_button")
    want = ["first line\n  second"]
    got = rp.wait_for(lambda: snapshot_texts(page)[0] == want, 10)
    check("the sent text is in the core's dialog snapshot, trimmed at its ends", bool(got),
          rp.json_of(snapshot_texts(page)))
    check("the bubble shows it", bool(rp.wait_for(lambda: bubble_texts(page) == want, 10)), rp.json_of(bubble_texts(page)))
    texts, snap = snapshot_texts(page)
    m = snap["messages"][0] if snap and snap["messages"] else {}
    check("a note to oneself is sent at once, from oneself",
          m.get("from_self") is True and m.get("delivery") == "Sent", rp.json_of(m))
    check("the bubble carries the delivery and stands on the right",
          page.attr("chat_bubble_0", "data-delivery") == "Sent"
          and page.execute("const b = document.querySelector('[data-testid=chat_bubble_0]');"
                           "return getComputedStyle(b.parentElement).justifyContent;") == "flex-end")
    st = page.state()
    check("the input is empty and the core's draft gone after sending",
          page.prop("chat_input", "value") == "" and st["dialog_draft"] in (None, ""), rp.json_of(st["dialog_draft"]))

    # A message that did not come from the page's composer is drawn all the same.
    page.dispatch("SendMessage", {"peer_slot_index": 1, "text": "past the page"})
    want.append("past the page")
    check("a message sent past the page is drawn from the core's change",
          bool(rp.wait_for(lambda: bubble_texts(page) == want, 10)), rp.json_of(bubble_texts(page)))

    # Markup is text.
    send(page, MARKUP)
    want.append(MARKUP)
    check("markup lands in the snapshot as typed", bool(rp.wait_for(lambda: snapshot_texts(page)[0] == want, 10)),
          rp.json_of(snapshot_texts(page)[0]))
    check("markup shows as the bubble's text", bool(rp.wait_for(lambda: page.text("chat_bubble_2") == MARKUP, 10)),
          repr(page.text("chat_bubble_2")))
    page.two_frames()
    check("no element was made from it", page.execute(
        "const l = document.querySelector('[data-testid=chat_messages]');"
        "return l.querySelectorAll('img, script, iframe, object').length;") == 0)
    check("no alert was raised", page.alert_text() is None, str(page.alert_text()))
    page.screenshot("notes")

    # The next start draws the dialog again from the store.
    st = page.restart()
    if st["screen"] != "Chat":
        page.wait("group_feed_owner_screen")
        if page.state()["menu_open"]:
            page.click("menu_close")
        page.click("note_button")
    check("after a restart the notes open again", page.wait_state(lambda s: s["screen"] == "Chat", 10) is not None)
    check("and show every message", bool(rp.wait_for(lambda: bubble_texts(page) == want, 10)),
          rp.json_of(bubble_texts(page)))
    check("still no alert", page.alert_text() is None, str(page.alert_text()))


if __name__ == "__main__":
    sys.exit(rp.run("notes", notes))
