#!/usr/bin/env python3
"""What a user reads at a start of the real program: the screen-protection
notice inside the page (no browser dialog), once per load and in the
interface language, with translated texts behind it; the line that says what
unlocks the disabled start buttons; and, for a stored group, the restored
screen without the menu drawer over it, the restriction card's durations in
the interface language and a removal question answered by a removal.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    start_texts_test.py <build-dir>
"""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "i18n", "locales")


def table(tag):
    with open(os.path.join(LOCALES, f"{tag}.json"), encoding="utf-8") as f:
        return json.load(f)


EN, RU = table("en"), table("ru")
CYRILLIC = re.compile("[\u0400-\u04FF]")
START_BUTTONS = ("create_group_button", "join_group_button", "channel_plus_one_button")


def notice_text(page, timeout=15):
    return page.text("screen_protection_notice_text") if page.appears("screen_protection_notice_text", timeout) else None


def switch_language(page, tag, want):
    """Through the menu's language grid, as a user does; waits for a text of
    the new language."""
    page.click("main_menu_button")
    page.click("menu_row_language")
    page.click(f"menu_lang_{tag}")
    page.click("menu_close")
    page.gone("menu_drawer", 5)
    return page.wait_text("create_group_button", want, 10)


def fresh_start(page):
    st = page.start(expect_notice=False)
    check("a fresh store starts on Main in English", st["screen"] == "Main" and st["consent_given"] is False,
          rp.json_of([st["screen"], st["locale"]]))
    text = notice_text(page)
    check("the screen-protection notice shows inside the page, in English",
          text == EN["desktop.screen_protection_unavailable"], repr(text))
    check("no browser dialog opened", page.alerts == [] and page.alert_text() is None, str(page.alerts))
    check("the texts behind it are translated, not keys",
          page.text("create_group_button") == EN["main_screen.create_group"]
          and page.execute("return document.querySelector('.small-text')?.textContent ?? null;")
          == EN["main_screen.beta_text"],
          repr(page.text("create_group_button")))

    # What unlocks the disabled buttons, said beside them.
    check("the start buttons are disabled", all(page.attr(b, "disabled") is not None for b in START_BUTTONS))
    check("the line beside them says what unlocks them",
          page.text("consent_required_hint") == EN["main_screen.consent_required"],
          repr(page.text("consent_required_hint")))
    hint, button = page.rect("consent_required_hint"), page.rect("create_group_button")
    check("the line stands right above the buttons",
          hint and button and 0 <= button["y"] - (hint["y"] + hint["height"]) <= 24, f"{hint} {button}")
    page.screenshot("notice-and-hint")

    page.click("screen_protection_notice_close")
    check("its button puts the notice away", page.gone("screen_protection_notice", 5))

    page.click("consent_checkbox")
    st = page.wait_state(lambda s: s["consent_given"], 10)
    check("ticking the box unlocks the buttons and the line goes",
          st is not None and page.gone("consent_required_hint", 5)
          and all(page.attr(b, "disabled") is None for b in START_BUTTONS))
    # The tick went through the core and back to the page after the close:
    # anything the close left pending has run by now.
    check("it does not come back within the load", page.find("screen_protection_notice") is None
          and page.alert_text() is None)

    # A new language reloads the texts but not the notice.
    check("the menu switches to Russian", switch_language(page, "ru", RU["main_screen.create_group"]))
    # The page shows the new texts; one more round trip through the core, and
    # the notice is looked for after it.
    check("the core has the new language", page.wait_state(lambda s: s["locale"] == "ru", 10) is not None)
    check("the notice stays away after the language changed", page.find("screen_protection_notice") is None)

    # The next load tells it again, in the language the interface now has.
    page.restart(expect_notice=False)
    text = notice_text(page)
    check("after a restart the notice reads in Russian", text == RU["desktop.screen_protection_unavailable"],
          repr(text))
    check("still no browser dialog", page.alerts == [] and page.alert_text() is None, str(page.alerts))
    page.screenshot("notice-russian")
    page.click("screen_protection_notice_close")
    page.gone("screen_protection_notice", 5)
    check("the menu switches back to English", switch_language(page, "en", EN["main_screen.create_group"]))


def open_feed(page):
    """The owner's feed of the one stored group."""
    if page.state()["screen"] != "GroupFeedOwner":
        page.click("main_menu_button")
        page.click("menu_row_groups")
        page.click("entity_row_0")
    return page.wait_state(lambda s: s["screen"] == "GroupFeedOwner", 10)


def stored_group(page):
    group = mb.make_group(2)
    mb.seed(page, group[0])
    for n in (1, 2):
        st = page.start() if n == 1 else page.restart()
        st = page.wait_state(lambda s: s["groups_count"] == 1, 20) or st
        check(f"start {n} with a stored group: no drawer over the restored screen",
              st["menu_open"] is False and page.find("menu_drawer") is None and page.find_css(".drawer-backdrop") is None,
              rp.json_of([st["screen"], st["menu_open"], st["groups_count"]]))
        if n == 1:
            page.screenshot("restored")
    check("the page's locale is English", page.state()["locale"] == "en", page.state()["locale"])

    check("the owner's feed shows", open_feed(page) is not None, page.state()["screen"])
    page.click("group_menu_button")
    page.wait("menu_drawer", 10)
    heading = rp.wait_for(lambda: page.execute("return document.querySelector('.menu-section')?.textContent ?? null;"),
                          10)
    check("the menu's section is headed by what it holds", heading == EN["menu.section_conditional"], repr(heading))
    page.screenshot("menu")
    page.click("menu_close")
    page.gone("menu_drawer", 5)

    # The restriction card of the other participant.
    page.double_click("slot_occupied_2")
    st = page.wait_state(lambda s: s["overlay"] == "OwnerRestriction", 10)
    check("a long tap on the participant opens the restriction card", st is not None)
    # The state names the card a moment before the page has drawn it.
    page.wait("chat_owner_restriction", 10)
    want = ["10 min", "30 min", "60 min", "2 h", "5 h", "10 h", "1 d", "3 d", "5 d"]
    rp.wait_for(lambda: [page.text(f"restrict_duration_{k}") for k in range(9)] == want, 5)
    chips = [page.text(f"restrict_duration_{k}") for k in range(9)]
    check("the nine durations read in English", chips == want, rp.json_of(chips))
    card = page.execute("return document.querySelector('[data-testid=\"chat_owner_restriction\"]')?.textContent ?? '';")
    check("nothing on the card is Russian", card and not CYRILLIC.search(card), repr(card))
    page.screenshot("restriction")

    page.click("restrict_remove")
    st = page.wait_state(lambda s: s["overlay"] == "RemoveParticipantConfirm", 10)
    check("removal asks first", st is not None)
    page.wait("entity_removal_confirm_button")
    title = page.execute("return document.querySelector('[data-testid=\"entity_removal_confirm_overlay\"] h3')"
                         "?.textContent ?? null;")
    check("the question names the removal", title == EN["menu.confirm.remove_participant"], repr(title))
    check("and its button removes, not deletes",
          page.text("entity_removal_confirm_button") == EN["menu.confirm.remove_member"] == "Remove",
          repr(page.text("entity_removal_confirm_button")))
    page.screenshot("remove-question")
    page.click("entity_removal_cancel_button")
    st = page.wait_state(lambda s: s["overlay"] == "OwnerRestriction", 10)
    check("cancelling goes back to the card, the participant kept",
          st is not None and page.find("slot_occupied_2") is not None)


def scenario(page):
    fresh_start(page)
    # One program per session bus: the fresh one ends before the owner starts.
    page.stop()
    owner = rp.RealPage(name="owner")
    try:
        stored_group(owner)
    except Exception:
        if owner.wd.session:
            owner.screenshot("failure")
        raise
    finally:
        owner.close()


if __name__ == "__main__":
    sys.exit(rp.run("start_texts", scenario))
