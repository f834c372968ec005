#include "mmcbench/port_menu.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QToolButton>

#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/port_choice.h"

namespace mmc {

namespace {

constexpr const char* kSimText = "sim";
constexpr const char* kSimCaption = "Simulated card";

// "no permission" of "no permission: ...", "claimed by the kernel driver
// ftdi_sio" of "claimed by ..., which ...": short enough for a menu item.
std::string shortProblem(const std::string& problem)
{
    return problem.substr(0, problem.find_first_of(":,;"));
}

QString menuCaption(const std::string& caption)
{
    return QString::fromStdString(caption).replace(QLatin1Char('&'), QLatin1String("&&")); // no mnemonic
}

} // namespace

std::vector<PortItem> portItems(const std::vector<ListedPort>& listed, const std::string& open)
{
    std::vector<PortItem> items;
    bool openShown = open.empty() || open == kSimText;
    for (const ListedPort& p : listed) {
        if (p.text == kSimText)
            continue; // "Simulated card" below
        std::string caption = p.text + "   " + p.what;
        if (!p.problem.empty())
            caption += " (" + shortProblem(p.problem) + ")";
        items.push_back({p.text, caption, p.problem, p.text == open});
        openShown = openShown || p.text == open;
    }
    // A port opened by its own text (options, or one listing cannot find) is shown as that text.
    if (!openShown)
        items.insert(items.begin(), {open, open, {}, true});
    items.push_back({kSimText, kSimCaption, {}, open == kSimText});
    return items;
}

std::optional<std::string> portSpeed(const std::string& text)
{
    try {
        const BackendMatch match = findBackend(portBackends(), text);
        if (!hasOption(*match.backend, "speed"))
            return std::nullopt;
        parsePort(portBackends(), withOption(text, "speed", "1")); // the sim on its lines takes none
        const auto options = match.backend->options();
        const PortArgs args = parsePortArgs(match.backend->scheme, match.backend->form, match.rest, options);
        if (const std::string* speed = args.value("speed"))
            return *speed;
        for (const PortOption& option : options)
            if (option.key == "speed")
                return std::string(option.byDefault);
    } catch (const PortError&) {
    }
    return std::nullopt;
}

PortMenu::PortMenu(TForm1& form, QSettings& settings, Hooks hooks)
    : form_(&form), settings_(settings), hooks_(std::move(hooks))
{
    button_ = new QToolButton(&form);
    button_->setObjectName(QStringLiteral("PortMenuButton"));
    button_->setText(QStringLiteral("&Port")); // Alt+P opens it
    button_->setGeometry(464, 320, 57, 25);    // right of the Card button, above "halt": clear of all seventeen controls
    button_->setFocusPolicy(Qt::NoFocus);      // Tab keeps to the controls
    button_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(QStringLiteral("Port"), &form);
    menu_->setObjectName(QStringLiteral("PortMenu"));
    menu_->setToolTipsVisible(true); // a problem's whole sentence
    button_->setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &PortMenu::refresh);
    // No other port while an operation runs on this one.
    connect(&form, &TForm1::runningChanged, button_, [this](bool running) { button_->setEnabled(!running); });
    refresh();
}

PortMenu::~PortMenu()
{
    if (form_ && !form_->busy())
        form_->setTransport(nullptr); // the session goes before the transport it uses
}

std::optional<std::string> PortMenu::remembered(const QSettings& settings)
{
    const QVariant value = settings.value(QString::fromUtf8(kPortSetting));
    // A hand-edited INI file without quotes reads "sim,via=spi" as a list of two.
    const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                   : value.toString();
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

void PortMenu::close()
{
    form_->setTransport(nullptr);
    transport_.reset();
    text_.clear();
}

bool PortMenu::choose(const std::string& text, bool remember)
{
    if (form_->busy())
        return false;
    close(); // the old port lets go first: the new one may be the same device
    try {
        adopt(hooks_.open(text), text);
    } catch (const PortError& e) {
        log(QString::fromUtf8(e.what()));
        refresh();
        return false;
    }
    if (remember) {
        settings_.setValue(QString::fromUtf8(kPortSetting), QString::fromStdString(text));
        settings_.sync();
    }
    return true;
}

void PortMenu::adopt(std::unique_ptr<SpiTransport> transport, const std::string& text)
{
    try {
        form_->setTransport(transport.get());
    } catch (const PortError&) {
        refresh();
        throw;
    }
    transport_ = std::move(transport);
    text_ = text;
    refresh();
}

void PortMenu::refresh()
{
    // Later, not now: the item being triggered may be the one that got us here.
    for (QAction* old : menu_->actions()) {
        menu_->removeAction(old);
        old->deleteLater();
    }
    for (const PortItem& item : portItems(listPorts(portBackends(), hooks_.list), text_)) {
        QAction* action = menu_->addAction(menuCaption(item.caption));
        action->setCheckable(true);
        action->setChecked(item.checked);
        action->setToolTip(QString::fromStdString(item.tip.empty() ? item.text : item.tip));
        action->setData(QString::fromStdString(item.text));
        if (item.text == kSimText)
            action->setObjectName(QStringLiteral("SimulatedCard"));
        const std::string text = item.text;
        connect(action, &QAction::triggered, this, [this, text] { choose(text, true); });
    }
    menu_->addSeparator();
    QAction* speed = menu_->addAction(QStringLiteral("Speed..."));
    speed->setObjectName(QStringLiteral("PortSpeed"));
    speed->setEnabled(transport_ && portSpeed(text_));
    connect(speed, &QAction::triggered, this, &PortMenu::askSpeed);
}

void PortMenu::askSpeed()
{
    if (!transport_ || form_->busy())
        return;
    const std::optional<QString> value = hooks_.askSpeed(QString::fromStdString(portSpeed(text_).value_or("")));
    if (!value || value->trimmed().isEmpty())
        return;
    const std::string text = withOption(text_, "speed", value->trimmed().toStdString());
    try {
        parsePort(portBackends(), text); // a bad value leaves the open port as it is
    } catch (const PortError& e) {
        log(QString::fromUtf8(e.what()));
        return;
    }
    choose(text, true);
}

void PortMenu::log(const QString& line) { form_->Memo1->appendPlainText(line); }

} // namespace mmc
