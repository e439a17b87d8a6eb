/*
 * Tests ProtectSecret and UnprotectSecret, both of which take the path of a machine identity file.
 * Protected values start with KMV1:, round-trip to the clear text and differ on each call. A value
 * that cannot be unprotected comes back unchanged, including tampered text and text protected with
 * another identity file. A missing or empty identity makes ProtectSecret throw.
 */
#include "platform/secret.h"
#include "shared/error.h"
#include "support/temp_dir.h"

#include <QFile>
#include <gtest/gtest.h>

namespace km {
namespace {

class SecretTest : public testing::Test {
protected:
    QString MachineId(const QByteArray& id) {
        // Each call writes a new numbered file, so identities within one test never overwrite each
        // other.
        const QString path = QString::fromStdString(dir_.folder()) + QString::number(++count_);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(id);
        return path;
    }
    test::TempDir dir_;
    int count_ = 0;
};

TEST_F(SecretTest, ProtectedTextRoundTripsAndNeverShowsTheClearText) {
    const QString id = MachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    for (const QString& clear : {QStringLiteral("titok"), QString(), QStringLiteral("nincs"),
                                 QStringLiteral("ékezetes jelszó ŐŰ")}) {
        const QString stored = ProtectSecret(clear, id);
        EXPECT_TRUE(stored.startsWith(QStringLiteral("KMV1:")));
        EXPECT_NE(stored, QStringLiteral("nincs"));
        // The empty string is left out of this check because every string contains it.
        EXPECT_FALSE(!clear.isEmpty() && stored.contains(clear));
        EXPECT_EQ(UnprotectSecret(stored, id), clear);
    }
    // A fresh nonce each time.
    EXPECT_NE(ProtectSecret(QStringLiteral("titok"), id),
              ProtectSecret(QStringLiteral("titok"), id));
}

TEST_F(SecretTest, ValueThatCannotBeUnprotectedIsUsedAsItIs) {
    const QString id = MachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    const QString stored = ProtectSecret(QStringLiteral("titok"), id);
    QString tampered = stored;
    // Swaps one character near the end between A and B, so the text keeps its form but no longer
    // matches what was protected.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == u'A' ? u'B' : u'A';
    for (const QString& value :
         {QStringLiteral("legacy clear"), QStringLiteral("nincs"), QStringLiteral("KMV1:"),
          QStringLiteral("KMV1:!!not base64!!"), QStringLiteral("KMV1:AAAA"), tampered}) {
        EXPECT_EQ(UnprotectSecret(value, id), value) << value.toStdString();
    }
    // Another machine cannot open it.
    EXPECT_EQ(UnprotectSecret(stored, MachineId("0123456789abcdef0123456789abcdef\n")), stored);
    // A path to a missing identity file also leaves the value as it is.
    EXPECT_EQ(UnprotectSecret(stored, id + QStringLiteral(".missing")), stored);
}

TEST_F(SecretTest, WithoutMachineIdentityNothingIsProtected) {
    EXPECT_THROW(ProtectSecret(QStringLiteral("titok"), MachineId("")), Error);
    EXPECT_THROW(ProtectSecret(QStringLiteral("titok"), QStringLiteral("/nonexistent/machine-id")),
                 Error);
}

} // namespace
} // namespace km
