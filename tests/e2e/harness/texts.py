"""The system's text files: Windows-1250 bytes, CR LF line ends, name=value lines."""

import re


def read_lines(path):
    with open(path, "rb") as f:
        text = f.read().decode("cp1250", "replace")
    return re.split(r"\r\n|\r|\n", text.rstrip("\r\n")) if text else []


def write_text_lines(path, lines):
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("cp1250"))


def name_value(lines, key):
    """The value of the first line whose name equals key ignoring case, else None."""
    for line in lines:
        name, sep, value = line.partition("=")
        if sep and name.lower() == key.lower():
            return value
    return None


def read_settings(path):
    """Section (upper case) -> {key: value} of a settings file."""
    sections = {}
    current = None
    for line in read_lines(path):
        if line.startswith("[") and line.rstrip().endswith("]"):
            current = sections.setdefault(line.strip()[1:-1].upper(), {})
        elif current is not None and "=" in line:
            name, _, value = line.partition("=")
            current.setdefault(name, value)
    return sections


def write_settings(path, sections):
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{k}={v}" for k, v in values.items())
    write_text_lines(path, lines)
