/*
 * Builds the result window of a full check from top to bottom: the report's lines as read-only
 * text, the charts made from the same report, and an OK button that closes it.
 */
#include "mmcbench/check_result.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include "mmcbench/check_charts.h"

namespace mmc {

CheckResultDialog::CheckResultDialog(const QString& text, const CheckReport& report, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CheckResult"));
    setWindowTitle(tr("Check card fully"));
    auto* layout = new QVBoxLayout(this);
    lines = new QPlainTextEdit(text.trimmed(), this);
    lines->setObjectName(QStringLiteral("checkLines"));
    lines->setReadOnly(true);
    lines->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Room for the usual lines without a scroll bar; the charts take the rest.
    const int lineCount = std::min<int>(static_cast<int>(text.trimmed().count(QLatin1Char('\n'))) + 2, 9);
    // Two rows more than the line breaks, at most nine: three lines hold two breaks and get four
    // rows. From eight lines on the height stays at nine rows and the text scrolls. The 12 pixels
    // leave room around the rows.
    lines->setFixedHeight(QFontMetrics(lines->font()).lineSpacing() * lineCount + 12);
    layout->addWidget(lines);
    charts = qobject_cast<QTabWidget*>(makeCheckCharts(report, this));
    layout->addWidget(charts, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(1000, 820);
}

} // namespace mmc
