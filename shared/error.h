#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace km {

// A failure with a text for the user or the log; what() is UTF-8.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

// A text that should have been a number, a date or a version string.
class ConversionError : public Error {
public:
    using Error::Error;
};

// The text of any caught exception, for a log line or a message box.
inline QString ErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace km
