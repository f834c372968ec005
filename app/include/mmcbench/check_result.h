// A full check's result: its lines above, the charts below in tabs (rate
// per region, write busy time, card map), and OK.
#pragma once

#include <QDialog>

#include "mmcbench/check.h"

class QPlainTextEdit;
class QTabWidget;

namespace mmc {

class CheckResultDialog final : public QDialog {
    Q_OBJECT

public:
    CheckResultDialog(const QString& text, const CheckReport& report, QWidget* parent);

    QPlainTextEdit* lines;
    QTabWidget* charts;
};

} // namespace mmc
