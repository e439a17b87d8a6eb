#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace km {

// Windows-1250 is the code page of every file the two programs share. The five bytes that
// the code page leaves undefined map onto the C1 controls of the same value, so every
// byte survives a round trip.
QString DecodeCp1250(QByteArrayView bytes);

// Characters outside the code page become '?'.
QByteArray EncodeCp1250(QStringView text);

// True when every character of the text has a place in the code page.
bool Cp1250CanHold(QStringView text);

} // namespace km
