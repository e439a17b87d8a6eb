#pragma once

#include "agent/http_client.h"

#include <QString>

#include <utility>

namespace km {

// The validators the server gave for the copies the agent keeps of small files it checks
// often (the descriptor and its record), so that the next check asks only whether they
// changed. Each entry is tied to the SHA-256 of the copy as it was kept: a copy changed or
// lost on disk is never taken for the server's current file.
class KeptValidators {
public:
    // The file that holds them; it need not exist.
    explicit KeptValidators(QString path) : path_(std::move(path)) {}

    // The validators for the copy at copyPath, empty unless they were kept for exactly the
    // bytes it holds now.
    HttpValidators For(const QString& copyPath) const;
    // Keeps the validators for the copy as it is now, replacing those of its name; empty
    // validators drop the entry. Throws km::Error when the file cannot be written.
    void Keep(const QString& copyPath, const HttpValidators& validators) const;

private:
    QString path_;
};

} // namespace km
