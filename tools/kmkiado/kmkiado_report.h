#pragma once

#include "tools/kmkiado/kmkiado_commands.h"

namespace km::kmkiado {

// Reads the web server's access logs named as plain arguments (nginx's combined format, plain
// or gzipped, in any order) and prints per day the clients on each installed version and what
// the lines were; with --chart FILE also writes the adoption chart as an SVG image, with
// --clients FILE the list of every day's clients (tab-separated). Every file
// is opened before any is read. Throws km::Error naming the file that cannot be read.
void Report(const Options& options);

} // namespace km::kmkiado
