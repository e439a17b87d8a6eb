#pragma once

#include "agent/agent_report.h"
#include "agent/product_folder.h"

#include <QByteArray>
#include <QString>

namespace km {

// The random identity that places a product folder in the maker's rollouts. It lies in the
// product folder's hidden updater folder, beside the install lock, so that every workstation
// and account of an office decides as one; the first agent that needs it makes it, whole and
// exclusively, with the folder's sharing. One "Azonosito=<32 hex digits>" line.
inline const QString kRolloutIdentityFileName = QStringLiteral("azonosito");
// Where an agent keeps its own when the product folder cannot take one (a folder it may only
// read, no product folder at all): in its exe folder.
inline const QString kOwnRolloutIdentityFileName = QStringLiteral("Azonosito.txt");

// The identity of the product folder, made when missing;
// else the exe folder's. Anything but a regular file at the name is removed first and a
// damaged one made anew, each with a log line. Throws km::Error when neither place gives one.
QByteArray RolloutIdentity(const ProductFolder& productFolder, const QString& exeFolder,
                           AgentReport& report);

} // namespace km
