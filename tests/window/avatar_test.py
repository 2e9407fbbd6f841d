#!/usr/bin/env python3
"""The own picture in the real window: a file chosen in the program's own
dialog or dropped onto the preview is moved in the avatar editor, the canvas
makes a 256 x 256 JPEG within 32,768 bytes, and the core stores it for the
group.

    avatar_test.py <build-dir>     (run by tests/window/run.sh)
"""
import base64
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
RED, BLUE, GREEN, WHITE = (230, 20, 20), (20, 20, 230), (20, 200, 20), (255, 255, 255)
MAX_BYTES = 32768

OWN_AVATAR = """
const done = arguments[0];
window.__talvir_page.invoke('own_avatar', {}).then((v) => done(Array.from(v)), (e) => done({error: e}));
"""
PREVIEW_PIXELS = """
const c = document.querySelector('[data-testid="avatar_preview"] canvas');
const ctx = c.getContext('2d');
return arguments[0].map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
"""

# The size of the JPEG that the first quality makes of a PNG drawn at 256 px.
FIRST_QUALITY_SIZE = """
const [b64, done] = arguments;
const img = new Image();
img.onload = () => {
  const c = document.createElement('canvas');
  c.width = 256;
  c.height = 256;
  c.getContext('2d').drawImage(img, 0, 0, 256, 256);
  c.toBlob((b) => done(b ? b.size : null), 'image/jpeg', 0.82);
};
img.onerror = () => done('not decoded');
img.src = 'data:image/png;base64,' + b64;
"""


def own_avatar(page):
    r = page.execute_async(OWN_AVATAR)
    return bytes(r) if isinstance(r, list) else None


def open_editor(page):
    page.double_click("self_slot_avatar_1")
    return page.appears("self_avatar_edit_overlay", 10)


def pick(page, path):
    known = {w[0] for w in rp.w.x_windows()}
    page.click("avatar_pick_button")
    return ls.choose_in_file_dialog(known, path)


def scenario(page):
    # 640 x 480, red on the left half and blue on the right.
    picture = ls.write_png(os.path.join(page.home, "portrait.png"), 640, 480,
                           lambda x, y: RED if x < 320 else BLUE)
    page.start()
    page.dispatch("ToggleConsent")
    page.dispatch("SetGroupName", {"name": "Avatars"})
    page.dispatch("SubmitCreateGroup")
    st = page.restart()
    check("a group of the user's own to put the picture in", st["screen"] == "GroupFeedOwner", st["screen"])
    if st["menu_open"]:
        page.click("menu_close")
    check("no own picture at first", own_avatar(page) == b"")

    check("a double click on the own picture opens the editor", open_editor(page))
    page.click("avatar_save_button")
    check("without a picture, save sends nothing and the editor stays",
          page.find("self_avatar_edit_overlay") is not None and own_avatar(page) == b"")

    check("the file dialog takes the picture", ls.timed("file dialog", lambda: pick(page, picture)))
    check("the picture loads: the preview takes the move cursor", rp.wait_for(lambda: "move" in (page.execute(
        "return getComputedStyle(document.querySelector('[data-testid=avatar_preview]')).cursor;") or ""), 10))
    # At zoom 1 the picture covers the 200 px circle, centred: red left, blue right.
    def centred():
        px = page.execute(PREVIEW_PIXELS, [[50, 100], [150, 100]])
        return ls.near(px[0], RED) and ls.near(px[1], BLUE), px
    # The canvas draws the loaded picture on a later frame.
    rp.wait_for(lambda: centred()[0], 5)
    ok, px = centred()
    check("the preview shows the picture centred", ok, str(px))

    # A real drag inside the preview moves the picture 50 px to the right:
    # its left edge, 33 px left of the circle at first, now leaves 17 px
    # uncovered.
    x, y = ls.center_of(page, "avatar_preview")
    ls.pointer(page, [("move", x, y), ("down",), ("move", x + 25, y), ("move", x + 50, y), ("up",)])

    def moved():
        px = page.execute(PREVIEW_PIXELS, [[5, 100], [140, 100], [180, 100]])
        return ls.near(px[0], WHITE) and ls.near(px[1], RED) and ls.near(px[2], BLUE), px
    # The preview draws the move on a later frame than the pointer's release.
    rp.wait_for(lambda: moved()[0], 3)
    ok, px = moved()
    check("the drag moved the picture, white where it no longer covers", ok, str(px))

    page.click("avatar_save_button")
    check("saving closes the editor", page.gone("self_avatar_edit_overlay", 10))
    data = own_avatar(page)
    check("own_avatar answers the stored picture", bool(data), str(data)[:80])
    if not data:
        return
    check("it is a JPEG", data[:3] == b"\xff\xd8\xff", data[:4].hex())
    check("of 256 x 256 pixels", ls.jpeg_size(data) == (256, 256), str(ls.jpeg_size(data)))
    check(f"within {MAX_BYTES} bytes", len(data) <= MAX_BYTES, str(len(data)))
    print(f"figure: the avatar JPEG is {len(data)} bytes")
    jpeg = os.path.join(rp.OUT_DIR, "own_avatar.jpg")
    with open(jpeg, "wb") as f:
        f.write(data)
    rows = ls.decode_rgb(jpeg, 256)
    if rows is None:
        print("note: no JPEG decoder here; the picture's content is not checked")
    else:
        # The output is the preview square at 256 px: the 17 px strip is
        # 22 px here and white; the red and blue halves meet at 192.
        samples = {"uncovered strip": (rows[128][8], WHITE), "left half": (rows[128][100], RED),
                   "right half": (rows[128][240], BLUE), "corner outside the circle": (rows[250][250], BLUE)}
        for name, (got, want) in samples.items():
            check(f"the JPEG is the moved preview: {name}", ls.near(got, want), f"{got} want {want}")
    check("the own slot shows the new picture",
          rp.wait_for(lambda: "blob:" in (page.execute(
              "return document.querySelector('[data-testid=self_slot_avatar_1]').style.backgroundImage;") or ""), 10))
    page.screenshot("saved")

    # Noise at full strength: at the first quality the JPEG is too big, so
    # the editor steps down until it fits.
    rng = random.Random(7)
    noise = ls.write_png(os.path.join(page.home, "noise.png"), 256, 256,
                         lambda x, y: (rng.randrange(256), rng.randrange(256), rng.randrange(256)))
    with open(noise, "rb") as f:
        first_quality = page.execute_async(FIRST_QUALITY_SIZE, base64.b64encode(f.read()).decode())
    check("precondition: at quality 0.82 the noise makes more than the limit",
          isinstance(first_quality, int) and first_quality > MAX_BYTES, str(first_quality))
    check("the editor opens again", open_editor(page))
    check("the dialog takes the second picture", pick(page, noise))
    rp.wait_for(lambda: not ls.near(page.execute(PREVIEW_PIXELS, [[5, 100]])[0], WHITE, 8), 10)
    page.click("avatar_save_button")
    check("the noise picture is saved too", page.gone("self_avatar_edit_overlay", 10))
    noisy = rp.wait_for(lambda: (lambda d: d if d and d != data else None)(own_avatar(page)), 10)
    check("the core stores the new picture in place of the first", bool(noisy))
    if noisy:
        print(f"figure: the noise avatar JPEG is {len(noisy)} bytes (quality 0.82 gave {first_quality})")
        check("a lower quality brought it within the limit, still 256 x 256",
              len(noisy) <= MAX_BYTES and ls.jpeg_size(noisy) == (256, 256),
              f"{len(noisy)} {ls.jpeg_size(noisy)}")

    last = noisy or data
    last = drops(page, last) or last

    st = page.restart()
    if st["menu_open"]:
        page.click("menu_close")
    check("after a restart the core still has the last picture", own_avatar(page) == last)


def preview_loaded(page):
    return "move" in (page.execute(
        "return getComputedStyle(document.querySelector('[data-testid=avatar_preview]')).cursor;") or "")


def drops(page, before):
    """Files dropped onto the open editor; the picture it saves, or None."""
    green = ls.write_png(os.path.join(page.home, "green.png"), 300, 300, lambda x, y: GREEN)
    text = os.path.join(page.home, "notes.txt")
    with open(text, "w") as f:
        f.write("not a picture\n")
    check("the editor opens for drops", open_editor(page))
    check("a fresh editor has no picture", not preview_loaded(page))

    ls.drop_at(page, [green, text], "avatar_preview")
    check("two files dropped: the single-file refusal shows",
          page.wait_text("avatar_drop_refusal", "Drop a single image file", 5), str(page.text("avatar_drop_refusal")))
    check("two files dropped: nothing loads", not preview_loaded(page))
    ls.drop_at(page, [text], "avatar_preview")
    check("a file that is no picture: its refusal shows",
          page.wait_text("avatar_drop_refusal", "This file is not a supported image", 5),
          str(page.text("avatar_drop_refusal")))
    check("the refusal goes after 5 s", page.gone("avatar_drop_refusal", 8))

    # Outside the preview the editor's zone, the only one open, takes nothing.
    ls.drop_at(page, [green], "avatar_pick_button")
    check("a drop beside the preview loads nothing",
          not rp.wait_for(lambda: preview_loaded(page), 2) and page.find("avatar_drop_refusal") is None)
    ls.drop_at(page, [green], "avatar_preview", 0.3, -0.3)
    check("a picture dropped onto the preview loads", rp.wait_for(lambda: preview_loaded(page), 10))
    # The canvas draws the loaded picture on a later frame.
    rp.wait_for(lambda: ls.near(page.execute(PREVIEW_PIXELS, [[100, 100]])[0], GREEN), 5)
    px = page.execute(PREVIEW_PIXELS, [[100, 100]])
    check("the preview shows the dropped picture", ls.near(px[0], GREEN), str(px))
    page.click("avatar_save_button")
    check("the dropped picture is saved", page.gone("self_avatar_edit_overlay", 10))
    saved = rp.wait_for(lambda: (lambda d: d if d and d != before else None)(own_avatar(page)), 10)
    check("the core stores the dropped picture", bool(saved) and ls.jpeg_size(saved) == (256, 256)
          and len(saved) <= MAX_BYTES)
    return saved


if __name__ == "__main__":
    sys.exit(rp.run("avatar", scenario))
