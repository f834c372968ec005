/*
 * Shows how far a long image operation has got and passes on the user's wish to stop it. The
 * caller runs begin() first, then feeds progress values to one of the two show methods, which turn
 * them into a text line and a bar position. Cancelling only emits a signal; the dialog neither
 * stops the work nor closes itself.
 */
#include "mmcbench/image_progress.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace mmc {

ImageProgressDialog::ImageProgressDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ImageProgress"));
    setModal(false);
    fileLabel = new QLabel(this);
    fileLabel->setObjectName(QStringLiteral("ImageFile"));
    fileLabel->setTextFormat(Qt::PlainText); // a file name is never markup
    fileLabel->setWordWrap(true);
    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("ImageProgressLine"));
    progressLabel->setTextFormat(Qt::PlainText);
    // The whole line in view at any scale: it wraps, in room kept for two lines so the dialog does not jump.
    progressLabel->setWordWrap(true);
    progressLabel->setMinimumHeight(2 * progressLabel->fontMetrics().lineSpacing());
    bar = new QProgressBar(this);
    bar->setRange(0, kBarSteps);
    bar->setTextVisible(false);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    cancelButton = buttons->button(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &ImageProgressDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fileLabel);
    layout->addWidget(progressLabel);
    layout->addWidget(bar);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

// Call it before each operation on a reused dialog: a cancelled run leaves the button disabled,
// and only this enables it again.
void ImageProgressDialog::begin(const QString& title, const QString& path)
{
    setWindowTitle(title);
    fileLabel->setText(path);
    progressLabel->setText(QStringLiteral("starting"));
    bar->setValue(0);
    cancelButton->setEnabled(true);
    cancelButton->setText(tr("Cancel"));
}

void ImageProgressDialog::showProgress(const ImageProgress& progress)
{
    progressLabel->setText(QString::fromStdString(progressLine(progress)));
    // Multiplying first keeps the fraction: 1 of 4 gives kBarSteps / 4, where 1 / 4 in integers
    // would give 0. A zero total leaves the bar empty instead of dividing by zero.
    const std::uint64_t steps = progress.total == 0 ? 0 : progress.done * kBarSteps / progress.total;
    // A done count beyond the total stops at a full bar.
    bar->setValue(static_cast<int>(std::min<std::uint64_t>(steps, kBarSteps)));
}

void ImageProgressDialog::showCheckProgress(const CheckProgress& progress)
{
    progressLabel->setText(QString::fromStdString(checkProgressLine(progress)));
    const std::uint64_t steps = progress.total == 0 ? 0 : progress.done * kBarSteps / progress.total;
    bar->setValue(static_cast<int>(std::min<std::uint64_t>(steps, kBarSteps)));
}

// Escape and the window's close button arrive here too, not just Cancel. QDialog::reject() is not
// called, so the dialog stays visible.
void ImageProgressDialog::reject()
{
    // Stays up until the operation ends, at the end of the run under way.
    if (!cancelButton->isEnabled())
        return;
    // The disabled button doubles as the "already asked" flag, set before the signal so that a
    // repeated Escape emits nothing more.
    cancelButton->setEnabled(false);
    cancelButton->setText(tr("Cancelling"));
    emit cancelRequested();
}

} // namespace mmc
