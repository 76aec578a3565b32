#!/usr/bin/python3
"""Draws the demo workspace's logos once: the initials of each name in white on
a colour of its own, as small PNG files that the stand-in cloud service serves
as they are (whatever size the client asks for), so that a card and a sheet
show the same picture.

Run from anywhere after `scripts/setup --no-build` (it needs the Geist font
from tools/resources); needs Debian's python3-pil:

    /usr/bin/python3 tools/demo-logos/make_logos.py

It reads the demo names from tools/cloud/lib/seed.js and writes
tools/cloud/demo-logos/<slug>.png. The output is committed; the script is only
run again when the demo's names change.
"""
import re
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SEED = ROOT / "tools/cloud/lib/seed.js"
OUT = ROOT / "tools/cloud/demo-logos"
FONT = ROOT / "tools/resources/node_modules/geist/dist/fonts/geist-sans/Geist-SemiBold.ttf"

# Muted colours that white text reads well on, taken in turn.
COLOURS = [
    (0x2F, 0x6B, 0x4F), (0x8A, 0x4B, 0x2A), (0x3B, 0x5B, 0x8C), (0x7A, 0x3E, 0x6E),
    (0x4F, 0x6D, 0x2A), (0x9A, 0x3B, 0x3B), (0x2E, 0x6E, 0x7A), (0x6B, 0x55, 0x2E),
    (0x55, 0x4A, 0x8C), (0x3E, 0x70, 0x5E), (0x8C, 0x5A, 0x1E), (0x5E, 0x3A, 0x52),
]


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def initials(name):
    words = [w for w in re.split(r"[^A-Za-z0-9]+", name) if w]
    letters = "".join(w[0].upper() for w in words[:2])
    return letters or name[:1].upper()


def draw(path, text, colour, width, height):
    scale = 4  # drawn large and reduced, for smooth edges
    image = Image.new("RGB", (width * scale, height * scale), colour)
    pen = ImageDraw.Draw(image)
    # The largest size at which the text fills at most 80 % of the width and
    # half of the height.
    size = int(height * 0.5 * scale)
    while True:
        font = ImageFont.truetype(str(FONT), size)
        left, top, right, bottom = pen.textbbox((0, 0), text, font=font)
        if right - left <= width * 0.8 * scale or size <= scale:
            break
        size -= scale
    x = (width * scale - (right - left)) / 2 - left
    y = (height * scale - (bottom - top)) / 2 - top
    pen.text((x, y), text, font=font, fill=(255, 255, 255))
    image = image.resize((width, height), Image.LANCZOS)
    image.save(path, optimize=True)


def main():
    seed = SEED.read_text(encoding="utf-8")
    names = re.findall(r"'([^']+)'", re.search(r"const NAMES = \[(.*?)\];", seed, re.S).group(1))
    if not names:
        sys.exit("no demo names found in " + str(SEED))
    OUT.mkdir(exist_ok=True)
    for i, name in enumerate(names):
        draw(OUT / f"{slug(name)}.png", initials(name), COLOURS[(i * 5) % len(COLOURS)], 192, 192)
    # The root and the varrows with a logo: wide marks, as their records say.
    draw(OUT / "root.png", "Sylvarin Demo Co.", (0x3F, 0x5E, 0x4A), 400, 100)
    for i, name in enumerate(["Retail", "Partners"]):
        draw(OUT / f"varrow-{slug(name)}.png", name, COLOURS[(i * 7 + 2) % len(COLOURS)], 120, 48)


if __name__ == "__main__":
    main()
