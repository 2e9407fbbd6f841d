#!/usr/bin/env python3
"""A member of a group of three mutes another member in the real window: a
double click on the third member opens the mute, whose box asks for
everybody; the core holds a member's mute toward the one who set it, stores
it, tells the muted member with one block record, and answers the page with
what it stored, so the box is ticked again when the mute next opens.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    member_mute_test.py <build-dir>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
# A block record: 44 bytes, kind 9.
RECORD = "length=44 first_byte=9"


def records_to(relay, mailbox):
    return sum(1 for line in relay.requests()
               if line.startswith("POST /outbox 202") and f"recipient={mailbox} " in line and RECORD in line)


def open_mute(page):
    page.double_click("slot_occupied_3")
    st = page.wait_state(lambda s: s["overlay"] == "PersonalMute", 10)
    return st if st is not None and page.appears("chat_personal_mute", 10) else None


def scenario(page):
    group = mb.make_group(3)
    mb.seed(page, group[1])
    relay = rp.Relay(args=("--log",))
    try:
        page.start()
        check("the member comes online", page.use_relay(relay.url) is not None)
        # The group through the menu, as a user opens it.
        page.click("main_menu_button")
        page.click("menu_row_membership")
        page.click("entity_row_0")
        check("the member's group feed opens",
              page.wait_state(lambda s: s["screen"] == "GroupFeedMember", 10) is not None,
              rp.json_of(page.state()["screen"]))
        st = open_mute(page)
        check("a double click on the third member opens the mute, nothing muted yet",
              st is not None and not st["restriction_block_plain"]
              and page.prop("mute_block_plain", "checked") is False,
              rp.json_of(st and st["overlay"]))

        mailbox = group[2]["mailbox"]
        told = records_to(relay, mailbox)
        page.click("mute_block_plain")
        st = page.wait_state(lambda s: s["restriction_block_plain"], 10)
        check("the core stores the mute and answers it as held toward this member",
              st is not None and st["restriction_block_for_me"] and not st["restriction_block_for_all"]
              and not st["restriction_block_priority"],
              rp.json_of(st and {k: v for k, v in st.items() if k.startswith("restriction_block_")}))
        check("the muted member is told with one block record",
              bool(rp.wait_for(lambda: records_to(relay, mailbox) == told + 1, 10)),
              rp.json_of(relay.requests()[-10:]))
        check("the box shows ticked", page.prop("mute_block_plain", "checked") is True)
        page.screenshot("muted")

        page.click("mute_cancel")
        check("Cancel closes the mute", page.wait_state(lambda s: s["overlay"] == "None", 10) is not None)
        st = open_mute(page)
        check("opened again, the mute shows the stored block ticked",
              st is not None and page.prop("mute_block_plain", "checked") is True
              and page.prop("mute_block_priority", "checked") is False,
              rp.json_of([page.prop("mute_block_plain", "checked"), page.prop("mute_block_priority", "checked")]))
        page.screenshot("mute-again")
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(rp.run("member_mute", scenario))
