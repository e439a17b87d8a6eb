"""Reads a label's text off a screenshot (the programs offer no other way to see what a
window shows), with tesseract on an enlarged, grey crop."""

import shutil
import subprocess
import unicodedata


def available():
    return shutil.which("tesseract") is not None


def read_text(png, left, top, width, height, lines=1):
    """The text in the given rectangle of the image (one line, or a block of lines)."""
    enlarged = png[:-4] + f"-{left}-{top}.pgm"
    subprocess.run(["convert", png, "-crop", f"{width}x{height}+{left}+{top}", "+repage",
                    "-colorspace", "Gray", "-resize", "400%", "-threshold", "60%",
                    "-bordercolor", "white", "-border", "30", enlarged], check=True, timeout=60)
    result = subprocess.run(["tesseract", enlarged, "stdout", "--psm", "7" if lines == 1 else "6"],
                            capture_output=True, text=True, timeout=60)
    return " ".join(result.stdout.split())


def folded(text):
    """Lower case without accents: what the English model reliably reads of Hungarian."""
    return "".join(c for c in unicodedata.normalize("NFKD", text.lower())
                   if not unicodedata.combining(c))
