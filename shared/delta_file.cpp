#include "shared/delta_file.h"

#include "files/regular_file.h"
#include "shared/delta_record.h"
#include "shared/error.h"
#include "shared/file_errors.h"

#include <fcntl.h>
#include <unistd.h>

namespace km {
namespace {

const QByteArray kMagic = "KMDELTA 1\n";
const QByteArray kEnd = "end";
constexpr qint64 kLineLimit = 8192;
constexpr qint64 kReadBlock = 1 << 16;

struct KindName {
    DeltaKind kind;
    QByteArray word;
    bool payload;
};
const KindName kKinds[] = {{DeltaKind::Same, "same", false},
                           {DeltaKind::Patch, "patch", true},
                           {DeltaKind::Whole, "whole", true}};

const KindName& NameOf(DeltaKind kind) {
    for (const KindName& name : kKinds) {
        if (name.kind == kind) {
            return name;
        }
    }
    throw Error(QStringLiteral("unknown delta entry"));
}

Error Damaged(const QString& what) {
    return Error(QStringLiteral("Hibás a különbségfájl: %1").arg(what));
}

} // namespace

DeltaWriter::DeltaWriter(const QString& path) : file_(path) {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw Error(QStringLiteral("cannot create %1: %2").arg(path, file_.errorString()));
    }
    Write(kMagic);
}

void DeltaWriter::Add(DeltaKind kind, const QString& path, const QByteArray& payload) {
    if (!IsSafeRelativePath(path)) {
        throw Error(QStringLiteral("unsafe path in a delta: %1").arg(path));
    }
    const KindName& name = NameOf(kind);
    QByteArray line = name.word + ' ';
    if (name.payload) {
        line += QByteArray::number(payload.size()) + ' ';
    }
    Write(line + path.toUtf8() + '\n');
    if (name.payload) {
        Write(payload);
    }
}

void DeltaWriter::Finish() {
    Write(kEnd + '\n');
    if (!file_.flush()) {
        throw Error(
            QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString()));
    }
    file_.close();
}

void DeltaWriter::Write(const QByteArray& bytes) {
    if (file_.write(bytes) != bytes.size()) {
        throw Error(
            QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString()));
    }
}

DeltaReader::DeltaReader(const QString& path) : file_(path) {
    const int fd = OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY);
    if (fd < 0) {
        throw Error(
            QStringLiteral("A különbségfájl nem olvasható: %1 (%2)").arg(path, ErrnoText(errno)));
    }
    if (!file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Error(QStringLiteral("A különbségfájl nem olvasható: %1 (%2)")
                        .arg(path, file_.errorString()));
    }
    if (file_.read(kMagic.size()) != kMagic) {
        throw Damaged(QStringLiteral("nem különbségfájl"));
    }
}

bool DeltaReader::Next(DeltaEntry& entry) {
    if (ended_) {
        return false;
    }
    if (payloadLeft_ > 0 && !file_.seek(file_.pos() + payloadLeft_)) {
        throw Damaged(QStringLiteral("csonka"));
    }
    payloadLeft_ = 0;
    QByteArray line = file_.readLine(kLineLimit);
    if (!line.endsWith('\n')) {
        throw Damaged(QStringLiteral("csonka"));
    }
    line.chop(1);
    if (line == kEnd) {
        if (!file_.atEnd()) {
            throw Damaged(QStringLiteral("a vége után is van adat"));
        }
        ended_ = true;
        return false;
    }
    const qsizetype blank = line.indexOf(' ');
    const QByteArray word = line.left(blank);
    for (const KindName& name : kKinds) {
        if (blank < 0 || name.word != word) {
            continue;
        }
        QByteArray rest = line.mid(blank + 1);
        entry = {name.kind, {}, 0};
        if (name.payload) {
            const qsizetype next = rest.indexOf(' ');
            bool ok = false;
            entry.payloadSize = rest.left(next).toLongLong(&ok);
            if (next < 0 || !ok || entry.payloadSize < 0 ||
                QByteArray::number(entry.payloadSize) != rest.left(next) ||
                entry.payloadSize > file_.size() - file_.pos()) {
                throw Damaged(QStringLiteral("hibás hossz"));
            }
            rest = rest.mid(next + 1);
            payloadLeft_ = entry.payloadSize;
        }
        entry.path = QString::fromUtf8(rest);
        if (!IsSafeRelativePath(entry.path) || entry.path.toUtf8() != rest) {
            throw Damaged(QStringLiteral("hibás útvonal"));
        }
        return true;
    }
    throw Damaged(QStringLiteral("ismeretlen bejegyzés"));
}

void DeltaReader::ReadPayload(const std::function<void(std::string_view)>& sink) {
    QByteArray block(kReadBlock, Qt::Uninitialized);
    while (payloadLeft_ > 0) {
        const qint64 got = file_.read(block.data(), std::min(payloadLeft_, kReadBlock));
        if (got <= 0) {
            throw Damaged(QStringLiteral("csonka"));
        }
        payloadLeft_ -= got;
        sink(std::string_view(block.constData(), static_cast<size_t>(got)));
    }
}

} // namespace km
