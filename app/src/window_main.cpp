#include "mmcbench/window_main.h"

#include <memory>

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "mmcbench/form1.h"
#include "mmcbench/port_menu.h"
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

int runWindow(const Options& options, const std::string& program, std::ostream& err, const QStringList& presses,
              QSettings* settings)
{
    QSettings userSettings;
    QSettings& store = settings ? *settings : userSettings;
    const PortStart start = choosePort(options.commandLinePort, options.environmentPort, PortMenu::remembered(store));
    setTraceLimit(options.traceMax);
    PortMenu::Hooks hooks;
    hooks.list = systemPortListCalls();
    // Each port opened gets the trace anew: it records the port open last.
    hooks.open = [trace = options.trace](const std::string& text) { return openTransport(text, trace); };
    std::unique_ptr<TForm1> Form1; // the one window; destroyed before the port
    hooks.askSpeed = [&Form1](const QString& current) -> std::optional<QString> {
        bool ok = false;
        const QString value = QInputDialog::getText(Form1.get(), QStringLiteral("Speed"),
                                                    QStringLiteral("Clock after start-up in Hz (400K, 12.5M, 30M):"),
                                                    QLineEdit::Normal, current, &ok);
        return ok ? std::optional<QString>(value) : std::nullopt;
    };
    std::unique_ptr<PortMenu> menu;
    if (start.source == PortSource::commandLine) {
        // As ever: a --port that cannot be opened ends the program.
        try {
            std::unique_ptr<SpiTransport> port = hooks.open(start.text);
            Form1 = std::make_unique<TForm1>();
            menu = std::make_unique<PortMenu>(*Form1, store, hooks);
            menu->adopt(std::move(port), start.text);
        } catch (const PortError& e) {
            Form1.reset();
            menu.reset();
            err << program << ": " << e.what() << '\n';
            showErrorBox(nullptr, QString::fromUtf8(e.what()));
            return 2;
        }
    } else {
        Form1 = std::make_unique<TForm1>();
        menu = std::make_unique<PortMenu>(*Form1, store, hooks);
        if (!menu->choose(start.text, false))
            err << program << ": no port open: choose one in the Port menu.\n";
    }
    Form1->show();
    if (!presses.isEmpty())
        pressInTurn(*Form1, presses, err);
    QApplication::exec();
    if (options.stats && menu->transport())
        err << statsLine(*menu->transport()) << '\n';
    Form1.reset(); // waits for a running operation; its session lets go of the port
    menu.reset();  // closes the port and completes the trace
    // Halt and close alike, unless the trace is cut short or a --press caption was missing.
    return traceIncomplete() || pressMissed ? 2 : 0;
}

} // namespace mmc
