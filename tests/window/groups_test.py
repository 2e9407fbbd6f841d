#!/usr/bin/env python3
"""Creating a group through the real page's own controls: the consent gate,
the network gate, the form's name, size and lifetime, the owner's feed, the
groups list, and the group still there after the program starts again.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    groups_test.py <build-dir>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402

check = rp.check
NAME = "Крепость Ω 7"


def groups(page):
    st = page.start()
    check("fresh store starts on Main without consent",
          st["screen"] == "Main" and st["consent_given"] is False and st["groups_count"] == 0, rp.json_of(st))
    check("the page showed the screen-protection notice once, in the page",
          len(page.notices) == 1 and page.alerts == [], f"{page.notices} {page.alerts}")

    # Without consent the start buttons are disabled and send nothing.
    check("create button disabled before consent", page.attr("create_group_button", "disabled") is not None)
    page.click("create_group_button")
    st = page.state()
    check("a click before consent changes nothing", st["screen"] == "Main" and st["overlay"] == "None",
          f"{st['screen']} {st['overlay']}")

    page.click("consent_checkbox")
    st = page.wait_state(lambda s: s["consent_given"])
    check("the consent box gives consent", st is not None)
    rp.wait_for(lambda: page.attr("create_group_button", "disabled") is None, 5)
    check("create button enabled after consent", page.attr("create_group_button", "disabled") is None)
    check("consent box ticked and locked", "checked" in (page.attr("consent_checkbox", "class") or ""),
          str(page.attr("consent_checkbox", "class")))

    # The relay the program starts with is not reachable here.
    page.click("create_group_button")
    st = page.wait_state(lambda s: s["overlay"] == "NoNetwork", 10)
    check("without a relay the create button shows the no-network overlay",
          st is not None and st["screen"] == "Main" and page.appears("no_network_overlay"))
    page.click_css(".overlay-close")
    check("the overlay closes", page.wait_state(lambda s: s["overlay"] == "None", 5) is not None)

    relay = rp.Relay()
    try:
        check("a loopback relay brings the program online", page.use_relay(relay.url) is not None)
        page.click("create_group_button")
        st = page.wait_state(lambda s: s["screen"] == "CreateGroup", 10)
        check("the form opens empty at size 2, no time limit",
              st is not None and st["create_group_name"] == "" and st["create_group_size"] == 2
              and st["create_group_lifetime"] == "Unlimited", rp.json_of(st))
        page.wait("create_group_screen")

        page.type("group_name_input", NAME)
        st = page.wait_state(lambda s: s["create_group_name"] == NAME, 10)
        check("typed name reaches the core whole", st is not None, rp.json_of(page.state()["create_group_name"]))
        check("the field shows the typed text", page.prop("group_name_input", "value") == NAME)

        page.click("group_size_selector")
        page.click("group_size_option_4")
        check("size 4 chosen", page.wait_state(lambda s: s["create_group_size"] == 4, 10) is not None)
        check("choosing a size closes the option row", page.gone("group_size_option_4", 5))
        page.click("group_lifetime_option_7d")
        check("lifetime 7 days chosen",
              page.wait_state(lambda s: s["create_group_lifetime"] == "Days7", 10) is not None)
        page.screenshot("create-form")

        page.click("create_submit_button")
        st = page.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10)
        check("submit shows the owner's feed", st is not None)
        if st:
            check("the feed is titled with the group's name",
                  st["active_group_name"] == NAME and page.wait_text("group_feed_header_title", NAME),
                  f"{st['active_group_name']!r} {page.text('group_feed_header_title')!r}")
            check("one group owned", st["groups_count"] == 1 and st["groups_list"] == [NAME],
                  rp.json_of([st["groups_count"], st["groups_list"]]))
        parts = page.value("participants_of_active_entity")
        check("four slots: the owner in slot 1, three free",
              [(p["slot_index"], p["is_self"], p["is_occupied"]) for p in parts]
              == [(1, True, True), (2, False, False), (3, False, False), (4, False, False)], rp.json_of(parts))
        page.wait("slot_creator")
        check("the free slots are drawn as invitation rows",
              all(page.find(f"slot_empty_{n}") for n in (2, 3, 4)) and page.find("slot_empty_5") is None)
        page.screenshot("owner-feed")

        # The groups list from the menu.
        page.click("group_menu_button")
        page.click("menu_row_groups")
        st = page.wait_state(lambda s: s["overlay"] == "GroupsList", 10)
        check("the menu opens the groups list", st is not None)
        page.wait("entity_row_0")
        check("the list holds the group by name", page.wait_text("entity_row_0", NAME) and
              page.find("entity_row_1") is None, str(page.text("entity_row_0")))
        page.screenshot("groups-list")
    finally:
        relay.close()

    # The next start of the program finds the group in its store.
    st = page.restart()
    check("after a restart the group is still owned",
          st["groups_count"] == 1 and st["groups_list"] == [NAME] and st["consent_given"] is True,
          rp.json_of([st["groups_count"], st["groups_list"], st["consent_given"]]))
    # It comes back on the feed itself, with no drawer over it.
    check("after a restart the feed shows with the menu closed",
          st["screen"] == "GroupFeedOwner" and st["menu_open"] is False and page.find("menu_drawer") is None
          and page.find("group_feed_owner_screen") is not None,
          rp.json_of([st["screen"], st["menu_open"]]))
    page.screenshot("restarted-feed")
    page.click("group_menu_button")
    page.click("menu_row_groups")
    page.wait("entity_row_0")
    page.click("entity_row_0")
    st = page.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10)
    check("its row opens the owner's feed again",
          st is not None and st["active_group_name"] == NAME,
          rp.json_of(st and [st["screen"], st["active_group_name"]]))
    parts = page.value("participants_of_active_entity")
    check("the size survived the restart", len(parts) == 4, rp.json_of(parts))


if __name__ == "__main__":
    sys.exit(rp.run("groups", groups))
