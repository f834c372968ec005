// The window's Port menu and the port it has open: the ports --list finds,
// "Simulated card", and "Speed..." for a byte transport with speed=. A
// choice closes the open port, opens the new one under the form and is
// remembered (QSettings key "port", speed= included) once it opened; one
// that fails leaves no port open and its sentence in the log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "mmcbench/port_list.h"
#include "mmcbench/transport.h"

class QMenu;
class QSettings;
class QToolButton;
class TForm1;

namespace mmc {

// The settings key of the last port chosen in the menu.
inline constexpr const char* kPortSetting = "port";

// The Port menu's items for what the list found and the port open now, in
// order. Qt-free, so the choice of items is tested without widgets.
struct PortItem {
    std::string text;    // the --port text it opens; "sim" for "Simulated card"
    std::string caption; // as the menu shows it
    std::string tip;     // the whole problem, if any
    bool checked = false;
    bool operator==(const PortItem&) const = default;
};
std::vector<PortItem> portItems(const std::vector<ListedPort>& listed, const std::string& open);

// The speed= an open port's text gives, else its row's default ("" when it
// names none); nullopt when the port takes no speed= (no byte transport,
// or no such option).
std::optional<std::string> portSpeed(const std::string& text);

class PortMenu : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        ListCalls list;
        // Opens a port text; throws PortError.
        std::function<std::unique_ptr<SpiTransport>(const std::string& text)> open;
        // Speed...: the new speed= value, nullopt when cancelled.
        std::function<std::optional<QString>(const QString& current)> askSpeed;
    };

    // Puts the "&Port" button and its menu into the form, beside the Card
    // button. Destroy the form first (it waits for its operation), or this
    // while the form is idle: either way the form lets go of the port first.
    PortMenu(TForm1& form, QSettings& settings, Hooks hooks);
    ~PortMenu() override;

    // The port remembered from the last run; nullopt when none.
    static std::optional<std::string> remembered(const QSettings& settings);

    // Opens text under the form; false with the sentence in the log (and no
    // port open) when it cannot. remember: store the choice once it opened.
    bool choose(const std::string& text, bool remember);
    // A port opened by the caller (--port): the form gets it; throws
    // PortError from its FormCreate.
    void adopt(std::unique_ptr<SpiTransport> transport, const std::string& text);

    SpiTransport* transport() const { return transport_.get(); }
    const std::string& portText() const { return text_; }
    // Rebuilds the items from a fresh list (also each time the menu opens).
    void refresh();
    void askSpeed(); // Speed...

    QToolButton* button() const { return button_; }
    QMenu* menu() const { return menu_; }

private:
    void close();
    void log(const QString& line);

    QPointer<TForm1> form_;
    QSettings& settings_;
    Hooks hooks_;
    QToolButton* button_;
    QMenu* menu_;
    std::unique_ptr<SpiTransport> transport_;
    std::string text_; // of the open port; empty: none
};

} // namespace mmc
