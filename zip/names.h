#pragma once

#include <string>

namespace km {

// The stored form of a name: '\' becomes '/', a drive ("x:/"), a server and share ("//s/sh/")
// and leading '/' are removed, so that no stored name is absolute.
std::string ToArchiveName(const std::string& name);
// ToArchiveName with the separators of this platform ('/': the same text).
std::string ToArchivePath(const std::string& name);

// The split used for extraction and listing: backslashes are separators, "//" counts once and
// a drive is removed. The folder ends with '/' (or ':') or is empty; the file name follows it.
std::string EntryFolder(const std::string& name);
std::string EntryFileName(const std::string& name);

// The form in which names compare ignoring letter case (ASCII and the Latin-1 and Latin
// Extended-A letters, which hold the Hungarian alphabet).
std::string FoldCase(const std::string& text);

// The entry name of path below base: base (ignoring case) and one leading '/' removed from the
// front of path, by text and not by folder level; path unchanged when it does not start so.
std::string RelativeName(const std::string& path, const std::string& base);

// File-mask matching over the whole text, ignoring case: '*' any run, '?' one character,
// "[...]" one character of a set (ranges "a-z" allowed).
bool MatchesMask(const std::string& text, const std::string& mask);

} // namespace km
