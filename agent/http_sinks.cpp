#include "agent/http_client.h"

namespace km {

void HttpSink::StartAt(qint64 offset, const HttpValidators&) {
    // Sinks that always start empty: the client asks them for no range.
    if (offset != 0) {
        throw Error(QStringLiteral("A letöltés nem folytatható a %1. bájttól").arg(offset));
    }
}

void MemorySink::Write(const char* data, qsizetype size) {
    if (bytes_.size() + size > limit_) {
        throw Error(QStringLiteral("A válasz túl nagy (legfeljebb %1 bájt)").arg(limit_));
    }
    bytes_.append(data, size);
}

} // namespace km
