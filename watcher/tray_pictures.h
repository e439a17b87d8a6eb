#pragma once

#include <QIcon>

namespace km {

// The tray icon's pictures, drawn by the program: index 0 nothing pending (a green tick),
// index 1 something pending (an orange arrow pointing down).
QIcon TrayPicture(int index);

} // namespace km
