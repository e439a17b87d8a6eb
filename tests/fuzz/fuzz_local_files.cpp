// Fuzz target: the files of the exe folder that the agent and the watcher read and that any
// member of a shared folder, or another program, may have written: the settings file (both
// readers), the cached and the installed descriptor with their version texts, the kept
// validators, and the validators a server's headers give. Nothing may crash, leak or read
// past its bytes.
#include "agent/http_client.h"
#include "agent/kept_validators.h"
#include "fuzz_main.h"
#include "fuzz_work_folder.h"
#include "shared/contract_helpers.h"
#include "shared/descriptor.h"
#include "shared/name_value.h"
#include "shared/setting_value.h"
#include "shared/settings_file.h"
#include "shared/versions.h"

#include <exception>

namespace {

template <typename F> void Guarded(F f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = FuzzFile("Verzio.txt", bytes);
    Guarded([&] {
        const km::SectionlessSettings settings = km::SectionlessSettings::Load(path);
        km::DecodeSettingValue(settings.Value(QStringLiteral("ProcyJellszo")));
    });
    Guarded([&] {
        const km::SettingsFile settings(path);
        settings.ReadString(QStringLiteral("KMFIGYELO"), QStringLiteral("Mikor"), QString());
        settings.ReadInteger(QStringLiteral("KMFIGYELO"), QStringLiteral("Periodus"), 7);
    });
    Guarded([&] {
        const km::VersionDescriptor descriptor = km::VersionDescriptor::Load(path);
        const QString version = descriptor.Value(QStringLiteral("Kormalva Verzio"));
        km::VersionIsNewer(version, QStringLiteral("1.2.3"));
        km::VersionDiffersInEveryPart(version, QStringLiteral("1.2.3"));
        km::InstalledVersionDisplay(km::InstalledVersion(FuzzWorkFolder()));
        km::UrlFileName(descriptor.Value(QStringLiteral("kormalva Cim")));
    });
    Guarded([&] { km::NameValueFile::Load(path).Value(QStringLiteral("Letolto Cim")); });
    Guarded([&] {
        const QString copy = FuzzFile("copy", "kept copy");
        km::KeptValidators(FuzzFile("Verzio.txt.jel", bytes)).For(copy);
    });
    const QList<QByteArray> headers = bytes.split('\n');
    const QByteArray etag = headers.value(0);
    const QByteArray lastModified = headers.value(1);
    const QByteArray date = headers.value(2);
    const km::HttpValidators validators = km::HttpValidators::OfResponse(etag, lastModified, date);
    validators.RangeValidator();
    return 0;
}
