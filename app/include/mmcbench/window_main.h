// The window's start-up and run, for main and the tests. Needs a QApplication.
#pragma once

#include <ostream>
#include <string>

#include <QStringList>

#include "mmcbench/cli.h"

class QSettings;
class TForm1;

namespace mmc {

// Opens the port --port names (a PortError: "PROGRAM: sentence" on err and
// in a message box, 2), else MMC_BENCH_PORT, the Port menu's last choice
// (settings; nullptr: the user's) or the default, whose failure leaves the
// window open with the sentence in the log and no port open. Creates Form1
// (FormCreate writes 0 once a port is open), shows it and runs the event
// loop until halt or close: 0. presses: see pressInTurn.
int runWindow(const Options& options, const std::string& program, std::ostream& err,
              const QStringList& presses = {}, QSettings* settings = nullptr);

// Clicks the buttons with these captions in turn, each once the operation
// before it has ended; "halt" and "stop" are clicked at once, as an operator
// can while an operation runs. A caption no button has now ("stop" with no
// scan running) is reported on err and skipped. What --press does.
void pressInTurn(TForm1& form, const QStringList& captions, std::ostream& err);

} // namespace mmc
