// Fuzz target: the maker's signed records as the agent reads them before and while their
// signature is checked: the frame and the key list, and each record's fields, also under a
// valid signature, which the target makes for the input's lines. Nothing may crash, leak or
// read past its bytes, and a record that opens must sign anew to the same bytes once more
// (what the maker writes, the agent reads back unchanged).
#include "fuzz_main.h"
#include "shared/delta_record.h"
#include "shared/descriptor_record.h"
#include "shared/rollout_record.h"
#include "shared/signature_record.h"
#include "shared/signed_text.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace {

const km::MakerKeyPair& Keys() {
    static const km::MakerKeyPair keys = km::GenerateMakerKeys();
    return keys;
}

template <typename Open, typename Sign>
void CheckRoundTrip(const QByteArray& text, Open open, Sign sign, const char* what) {
    const QList<QByteArray> keys{Keys().publicKey};
    std::optional<QByteArray> first;
    try {
        first = sign(open(text, keys), Keys().secretKey);
    } catch (const std::exception&) {
        return;
    }
    QByteArray second;
    try {
        second = sign(open(*first, keys), Keys().secretKey);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s signed by the maker does not open: %s\n", what, e.what());
        std::abort();
    }
    if (second != *first) {
        std::fprintf(stderr, "%s changes when signed anew\n", what);
        std::abort();
    }
}

void CheckRecords(const QByteArray& text) {
    CheckRoundTrip(text, km::OpenSignedRecord, km::SignRecord, "file record");
    CheckRoundTrip(text, km::OpenDescriptorRecord, km::SignDescriptorRecord, "descriptor record");
    CheckRoundTrip(text, km::OpenDeltaRecord, km::SignDeltaRecord, "delta record");
    CheckRoundTrip(text, km::OpenDeltaIndex, km::SignDeltaIndex, "delta index");
    CheckRoundTrip(text, km::OpenRolloutRecord, km::SignRolloutRecord, "rollout record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        km::SplitSignedText(text);
    } catch (const std::exception&) {
    }
    try {
        km::ParsePublicKeyList(text);
    } catch (const std::exception&) {
    }
    try {
        km::ParseDescriptorRecord(text);
    } catch (const std::exception&) {
    }
    try {
        km::ParseRolloutRecord(text);
    } catch (const std::exception&) {
    }
    CheckRecords(text);
    // The input's lines as the fields of a record with a valid signature.
    QByteArray fields = text;
    if (const qsizetype at = fields.lastIndexOf("\nsignature="); at >= 0) {
        fields.truncate(at);
    }
    try {
        CheckRecords(km::SignFields(fields.split('\n'), Keys().secretKey));
    } catch (const std::exception&) {
    }
    return 0;
}
