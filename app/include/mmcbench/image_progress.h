// The dialog shown while a save, verify or restore runs: the file, blocks
// done of total with rate and time left, a bar, and Cancel. Not modal, so
// halt stays in reach; the form hides it when the operation has ended.
#pragma once

#include <QDialog>

#include "mmcbench/check.h"
#include "mmcbench/image_ops.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace mmc {

class ImageProgressDialog final : public QDialog {
    Q_OBJECT

public:
    explicit ImageProgressDialog(QWidget* parent);

    // A new operation: its title and file, nothing done yet, Cancel live.
    void begin(const QString& title, const QString& path);
    // "1234 of 65536 blocks, 1.79 MiB/s, 0:35 left" and the bar.
    void showProgress(const ImageProgress& progress);
    // The capacity check's phase, blocks done of its total, and the bar.
    void showCheckProgress(const CheckProgress& progress);

    QLabel* fileLabel;
    QLabel* progressLabel;
    QProgressBar* bar;
    QPushButton* cancelButton;

    static constexpr int kBarSteps = 1000; // a 2 TiB card has more blocks than an int holds

    // Cancel, Escape and the dialog's close button: asks once, and the
    // dialog stays up until the operation has ended.
    void reject() override;

signals:
    void cancelRequested();
};

} // namespace mmc
