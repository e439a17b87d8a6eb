/*
 * Draws the two tray pictures on transparent pixmaps and bundles each into a QIcon at four sizes,
 * so the tray can take the size it needs.
 */
#include "watcher/tray_pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace km {
namespace {

QPixmap Draw(int index, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawing uses a 16-unit grid scaled to the pixmap; for example, 48 pixels gives a factor of
    // 3, so one set of coordinates serves every size.
    painter.scale(size / 16.0, size / 16.0);

    const QColor fill = index == 0 ? QColor(0x2e, 0x9d, 0x3a) : QColor(0xf0, 0x8a, 0x00);
    painter.setPen(QPen(fill.darker(140), 1.0));
    painter.setBrush(fill);
    // The half-unit inset keeps the one-unit outline inside the 16-unit square.
    painter.drawEllipse(QRectF(0.5, 0.5, 15.0, 15.0));

    painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    QPainterPath mark;
    if (index == 0) {
        mark.moveTo(4.2, 8.3);
        mark.lineTo(6.8, 10.9);
        mark.lineTo(11.8, 5.2);
    } else {
        mark.moveTo(8.0, 3.5);
        mark.lineTo(8.0, 11.5);
        mark.moveTo(4.8, 8.5);
        mark.lineTo(8.0, 11.7);
        mark.lineTo(11.2, 8.5);
    }
    painter.drawPath(mark);
    return pixmap;
}

} // namespace

QIcon TrayPicture(int index) {
    QIcon icon;
    for (const int size : {16, 22, 32, 48}) {
        // Any index other than 0 draws the pending picture.
        icon.addPixmap(Draw(index == 0 ? 0 : 1, size));
    }
    return icon;
}

} // namespace km
