#include "mmcbench/window_main.h"

#include <memory>

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "mmcbench/form1.h"
#include "mmcbench/trace_port.h"

namespace mmc {

namespace {

bool pressMissed = false; // a --press caption no button had at its turn

class PressSequence : public QObject {
public:
    PressSequence(TForm1& form, const QStringList& captions, std::ostream& err)
        : QObject(&form), form_(form), captions_(captions), err_(err)
    {
        connect(&form, &TForm1::operationFinished, this, &PressSequence::step, Qt::QueuedConnection);
        QTimer::singleShot(0, this, &PressSequence::step);
    }

private:
    void step()
    {
        if (captions_.isEmpty())
            return;
        const QString caption = captions_.front();
        const bool atOnce = caption == QLatin1String("halt") || caption == QLatin1String(kStopCaption);
        if (form_.busy() && !atOnce)
            return; // operationFinished steps again
        captions_.pop_front();
        if (QPushButton* b = form_.buttonByCaption(caption))
            b->click();
        else if (QAction* item = form_.menuActionByCaption(caption))
            item->trigger();
        else {
            err_ << "no button is captioned '" << caption.toStdString() << "'.\n";
            pressMissed = true; // the run did not do what was asked: exit code 2
        }
        QTimer::singleShot(0, this, &PressSequence::step);
    }

    TForm1& form_;
    QStringList captions_;
    std::ostream& err_;
};

} // namespace

void pressInTurn(TForm1& form, const QStringList& captions, std::ostream& err)
{
    form.askBeforeWrite = false; // "write a sector" named here writes as in script mode
    new PressSequence(form, captions, err); // owned by the form
}

int runWindow(const Options& options, const std::string& program, std::ostream& err, const QStringList& presses)
{
    std::unique_ptr<SpiTransport> port;
    std::unique_ptr<TForm1> Form1; // the one window; destroyed before the port
    try {
        setTraceLimit(options.traceMax);
        port = openTransport(options.port, options.trace);
        Form1 = std::make_unique<TForm1>(*port);
    } catch (const PortError& e) {
        err << program << ": " << e.what() << '\n';
        showErrorBox(nullptr, QString::fromUtf8(e.what()));
        return 2;
    }
    Form1->show();
    if (!presses.isEmpty())
        pressInTurn(*Form1, presses, err);
    QApplication::exec();
    Form1.reset();
    if (options.stats)
        err << statsLine(*port) << '\n';
    port.reset(); // completes the trace
    // Halt and close alike, unless the trace is cut short or a --press caption was missing.
    return traceIncomplete() || pressMissed ? 2 : 0;
}

} // namespace mmc
