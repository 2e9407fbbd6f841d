#!/usr/bin/env python3
"""The update card in the real window: release notes that carry markup show
as plain text, line by line, and nothing of the markup becomes an element.

    update_card_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
MARKUP_LINES = [
    "<b>x</b><img src=x onerror=alert(1)>",
    "<script>document.title='owned'</script>&amp; <a href=\"https://example.invalid\">link</a>",
    "<svg onload=alert(2)><style>*{display:none}</style>",
]
NOTES = "\n".join([MARKUP_LINES[0], "   ", MARKUP_LINES[1], "", "  " + MARKUP_LINES[2] + "  "])


def card_dom(page):
    return page.execute("""
      const card = document.querySelector('[data-testid="update_card"]');
      const notes = document.querySelector('[data-testid="update_card_notes"]');
      return {
        items: notes ? Array.from(notes.querySelectorAll('li')).map((li) => li.textContent) : null,
        itemChildren: notes ? Array.from(notes.querySelectorAll('li')).map((li) => li.children.length) : null,
        foreign: card ? Array.from(card.querySelectorAll('b, img, script, a, svg, style')).length : null,
        title: document.title,
        inDialog: !!(card && card.closest('dialog[open]')),
      };""")


def scenario(page):
    page.start()
    check("no card without a ready update", page.find("update_card") is None)
    page.value("test_ready_update", {"version": "1.2.3", "notes": NOTES})
    check("the update_ready event brings the card", page.appears("update_card", 10))
    # The card mounts in its dialog, and the dialog opens as modal right after.
    check("the card sits in an open modal dialog", rp.wait_for(lambda: card_dom(page)["inDialog"] is True, 5))
    check("the title names the version", page.wait_text("update_card_title", "New version 1.2.3 is ready"),
          str(page.text("update_card_title")))
    check("the notes start collapsed", page.find("update_card_notes") is None
          and page.attr("update_card_notes_toggle", "aria-expanded") == "false")

    page.click("update_card_notes_toggle")
    page.wait("update_card_notes")
    page.two_frames()
    dom = card_dom(page)
    check("each non-blank line is one item, trimmed, with its markup as text",
          dom["items"] == MARKUP_LINES, rp.json_of(dom["items"]))
    check("the items hold text only", dom["itemChildren"] == [0, 0, 0], rp.json_of(dom["itemChildren"]))
    check("no element of the notes' markup exists in the card", dom["foreign"] == 0, str(dom["foreign"]))
    check("no script of the notes ran", dom["title"] != "owned" and page.alert_text() is None, dom["title"])
    page.screenshot("notes")

    # Escape is the dialog's cancel: it dismisses the card.
    page.request("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
    page.request("DELETE", "/actions")
    check("Escape dismisses the card", page.gone("update_card", 5))
    check("the ordinary page is usable after it", page.appears("main_screen", 5))

    # Restoring the window asks for the dismissed card again.
    page.value("test_event", {"name": "update_reshow", "count": 1})
    check("update_reshow brings the card back", page.appears("update_card", 10)
          and rp.wait_for(lambda: card_dom(page)["inDialog"] is True, 5))
    # The whole card is inside its dialog's box and can be used.
    box = page.execute("""
      const r = (e) => e.getBoundingClientRect();
      const d = r(document.querySelector('dialog[open]'));
      return ['update_card_dismiss', 'update_card_title', 'update_card_notes_toggle', 'update_card_apply']
        .map((id) => { const b = r(document.querySelector(`[data-testid="${id}"]`));
                       return b.height > 0 && b.top >= d.top - 1 && b.bottom <= d.bottom + 1; });""")
    check("every part of the card lies inside the dialog", box == [True, True, True, True], str(box))
    page.click("update_card_apply")
    check("apply with nothing installed leaves the card usable",
          rp.wait_for(lambda: page.enabled("update_card_apply") and page.text("update_card_apply") == "Update", 10))
    page.click("update_card_dismiss")
    check("the dismiss control removes the card", page.gone("update_card", 5))

if __name__ == "__main__":
    sys.exit(rp.run("update_card", scenario))
