// The Card menu's image items on the simulated card: the file dialog, the
// question before a restore, the progress dialog and its Cancel, halt, and
// the controls held off while an image operation runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/image_files.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/image_progress.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

#include "image_files.h"
#include "temp_dir.h"

namespace {

using namespace mmc::test::image_names;
using mmc::ButtonId;
using mmc::ImageOp;

// At 512 bytes a block this is 65,536 bytes. The summaries' "128 blocks done" and the oversized
// restore's "more than the card's 65536" spell the size out as text, so they change with it.
constexpr std::uint64_t kCardBlocks = 128; // the 64 KiB card made from pattern()

// Each open() gives a new window on a new simulated card. Files in the folder last for the whole
// test, and chosen and answer keep their values across open() and close(), while the recorded
// calls start again from nothing.
class ImageMenu : public ::testing::Test {
protected:
    // googletest runs this after a failed ASSERT too, so the window goes before its transport
    // however a test ends.
    void TearDown() override { close(); }

    fs::path file(const std::string& name) const { return dir / name; }
    fs::path cardImage() const { return file("card.img"); }

    // The window on a simulated card; file dialog and question answered by the test.
    void open(const std::string& port)
    {
        // The window of the last case still refers to the old transport, so both go before a new
        // transport is made. This also empties the records, which lets a loop over cases compare
        // them from zero.
        close();
        transport = mmc::openTransport(port, "");
        form = std::make_unique<TForm1>(*transport);
        form->quit = [this] { ++quits; };
        // Records the operation before answering, so a cancelled dialog still counts as asked. An
        // empty path becomes an empty QString, which the window takes as cancelled.
        form->chooseImageFile = [this](ImageOp op) {
            asked.push_back(op);
            return QString::fromStdString(chosen.string());
        };
        form->confirmRestore = [this](const QString& question) {
            questions << question;
            return answer;
        };
        form->show();
    }
    // On the card whose contents are cardImage().
    void openOnImage(const Bytes& contents)
    {
        close(); // the last card's image file is complete before it is rewritten
        writeFile(cardImage(), contents);
        open("sim:" + cardImage().string());
    }
    void close()
    {
        // The form was built on a reference to the transport, so it has to be destroyed first.
        form.reset();
        transport.reset();
        asked.clear();
        questions.clear();
        quits = 0;
    }

    // Presses a button or a Card menu item and waits until its operation has ended.
    bool press(ButtonId id)
    {
        // The spy exists before the click, so an operation that ends within the click is counted.
        // wait() sees only signals that come after it is called, hence the count is looked at
        // first; otherwise such an operation would cost 30 seconds and return false.
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        // An id without a push button gives null here and is taken as a Card menu item.
        if (QPushButton* b = form->button(id))
            b->click();
        else
            form->menuAction(id)->trigger();
        return finished.count() > 0 || finished.wait(30000);
    }
    bool start() { return press(ButtonId::Button2); }

    QString log() const { return form->Memo1->toPlainText(); }
    QString status() const { return form->Edit1->text(); }

    // Members are destroyed in reverse order: declared first, the folder outlives the transport
    // that has its image file in it. dir refers into folder and must stay below it.
    const mmc::test::TempDir folder{"window"};
    const fs::path& dir = folder.root();
    std::unique_ptr<mmc::SpiTransport> transport;
    std::unique_ptr<TForm1> form;
    fs::path chosen;       // what the file dialog returns; empty: cancelled
    bool answer = true;    // to the restore question
    std::vector<ImageOp> asked;
    QStringList questions;
    int quits = 0;
};

TEST_F(ImageMenu, SaveWritesTheCardToTheFileOverAnExistingOne)
{
    const Bytes card = pattern(kCardBlocks);
    openOnImage(card);
    ASSERT_TRUE(start());
    chosen = file("saved.img");
    // 200 blocks against the card's 128: if the save wrote into the old file without shortening
    // it, 72 blocks of 0xAA would be left at the end and the comparison of the whole file would
    // fail.
    writeFile(chosen, Bytes(200 * mmc::kBlockSize, 0xAA)); // the save dialog asked before writing over it
    ASSERT_TRUE(press(ButtonId::SaveImage));
    EXPECT_EQ(asked, std::vector<ImageOp>{ImageOp::save});
    EXPECT_EQ(readFile(chosen), card);
    EXPECT_TRUE(status().startsWith("Save summary: 128 blocks done, 0 failed, 0 differing")) << status().toStdString();
    EXPECT_TRUE(log().endsWith(status())) << "the log's last line is the summary";
    EXPECT_FALSE(form->ImageProgress->isVisible());
    EXPECT_FALSE(form->busy());
}

TEST_F(ImageMenu, ACancelledFileDialogRunsNothing)
{
    openOnImage(pattern(kCardBlocks));
    ASSERT_TRUE(start());
    const QString logBefore = log();
    chosen.clear();
    // press() is of no use here: a cancelled dialog emits no operationFinished, so it would wait
    // out its 30 seconds and return false.
    QSignalSpy finished(form.get(), &TForm1::operationFinished);
    for (const ButtonId id : {ButtonId::SaveImage, ButtonId::VerifyImage, ButtonId::RestoreImage}) {
        form->menuAction(id)->trigger();
        EXPECT_FALSE(form->busy());
        EXPECT_FALSE(form->ImageProgress->isVisible());
    }
    // Runs the event loop for a moment, so that a signal or a log line queued by one of the three
    // items arrives before the checks.
    QTest::qWait(50);
    EXPECT_EQ(asked, (std::vector<ImageOp>{ImageOp::save, ImageOp::verify, ImageOp::restore}));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(log(), logBefore);
    EXPECT_EQ(readFile(cardImage()), pattern(kCardBlocks));
}

TEST_F(ImageMenu, VerifyListsAPlantedDifference)
{
    const Bytes card = pattern(kCardBlocks);
    openOnImage(card);
    ASSERT_TRUE(start());
    chosen = file("copy.img");
    // An exact copy first: it shows that 0 differing is reported for equal contents, so the 1
    // further down comes from the planted byte alone.
    writeFile(chosen, card);
    ASSERT_TRUE(press(ButtonId::VerifyImage));
    EXPECT_TRUE(status().startsWith("Verify summary: 128 blocks done, 0 failed, 0 differing")) << status().toStdString();

    Bytes planted = card;
    // Byte 5 * 512 + 17 = 2577 of the file. XOR with 0x40 turns one bit over, so the byte differs
    // from the card's whatever value pattern() gave it.
    planted[5 * mmc::kBlockSize + 17] ^= 0x40;
    writeFile(chosen, planted);
    ASSERT_TRUE(press(ButtonId::VerifyImage));
    const std::string expected = "Block 5 differs first at byte 17: card " +
                                 mmc::IntToHex(card[5 * mmc::kBlockSize + 17], 2) + ", file " +
                                 mmc::IntToHex(planted[5 * mmc::kBlockSize + 17], 2);
    // The newline belongs to the check: it ends the list after 5, so a second block or a range
    // would not match.
    EXPECT_TRUE(log().contains("Differing blocks: 5\n")) << log().toStdString();
    EXPECT_TRUE(log().contains(QString::fromStdString(expected))) << log().toStdString();
    EXPECT_TRUE(status().startsWith("Verify summary: 128 blocks done, 0 failed, 1 differing")) << status().toStdString();
    EXPECT_EQ(readFile(cardImage()), card) << "verify only reads";
}

TEST_F(ImageMenu, RestoreAsksFirstOnlyWhenItWouldWrite)
{
    // Each refused case breaks one condition and keeps the others, so the sentence in shown can
    // come only from the condition meant. The answer is yes in all of them, so a question asked by
    // mistake would lead to a write and show up in the card's contents.
    struct Case {
        const char* what;
        bool started;       // init MMC before the restore
        Bytes file;
        bool answer;
        bool asks;
        bool writes;
        const char* shown;  // in the log, or the status line when declined
    };
    // 64 * 512 = 32,768 bytes, the 32.0 KiB of the question. It fills only half of the card, so
    // the comparison at the end also covers the 64 blocks that must stay as they were.
    const Bytes half(64 * mmc::kBlockSize, 0x5C);
    // The sizes that are refused: 1000 bytes is one block and 488 bytes over, and 129 blocks are
    // 66,048 bytes, one block more than the card's 65,536.
    const Case cases[] = {
        {"yes", true, half, true, true, true, "Restore summary: 64 blocks done, 64 read back, 0 failed, 0 differing"},
        {"no", true, half, false, true, false, "Restore declined: nothing written to the card"},
        {"not started", false, half, true, false, false,
         "Restore refused: the card has not started: press init MMC first"},
        {"not whole blocks", true, Bytes(1000, 0x5C), true, false, false, "not a whole number of 512-byte blocks"},
        {"larger than the card", true, Bytes((kCardBlocks + 1) * mmc::kBlockSize, 0x5C), true, false, false,
         "more than the card's 65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes card = pattern(kCardBlocks);
        openOnImage(card);
        if (c.started) {
            ASSERT_TRUE(start());
        }
        chosen = file("restore.img");
        writeFile(chosen, c.file);
        answer = c.answer;
        // Holds for the declined and refused cases as well: they too end with operationFinished,
        // unlike a cancelled file dialog.
        ASSERT_TRUE(press(ButtonId::RestoreImage));
        EXPECT_EQ(asked, std::vector<ImageOp>{ImageOp::restore});
        if (c.asks) {
            // An ASSERT, because the next line reads questions[0], which must exist.
            ASSERT_EQ(questions.size(), 1);
            // Sizes in bytes and binary units, and which card by its CID.
            EXPECT_EQ(questions[0].toStdString(),
                      "Write '" + chosen.string() + "' (32.0 KiB, 32,768 bytes, 64 blocks) to the MMC card 'SIMMMC' "
                      "(serial 0x00C0FFEE) of 64.0 KiB (65,536 bytes)? What the card holds there is lost.");
        } else {
            EXPECT_TRUE(questions.isEmpty()) << questions.value(0).toStdString();
        }
        // A declined restore is looked for in the status line, the other outcomes in the log;
        // either place satisfies the check.
        EXPECT_TRUE(log().contains(QString::fromUtf8(c.shown)) || status() == QString::fromUtf8(c.shown))
            << log().toStdString() << "\nstatus: " << status().toStdString();
        EXPECT_FALSE(form->busy());
        EXPECT_FALSE(form->ImageProgress->isVisible());
        close(); // writes the card's image file out
        // A restore starts at block 0, so the file's bytes replace the front of the old contents
        // and the rest stays. Without a write the whole card must be unchanged.
        Bytes expected = card;
        if (c.writes)
            std::copy(c.file.begin(), c.file.end(), expected.begin());
        EXPECT_EQ(readFile(cardImage()), expected);
    }
}

TEST_F(ImageMenu, CancelEscapeOrHaltStopASaveAtABlockBoundary)
{
    // The three ways to stop share everything but the word in the log and the call to quit: halt
    // ends the program as well, so only that case counts one.
    struct Case {
        const char* how;
        std::function<void(TForm1&)> stop;
        const char* ended; // the log's word for it
        int quits;
    };
    const Case cases[] = {
        {"Cancel", [](TForm1& f) { f.ImageProgress->cancelButton->click(); }, "cancelled", 0},
        {"Escape", [](TForm1& f) { QTest::keyClick(f.ImageProgress, Qt::Key_Escape); }, "cancelled", 0},
        {"halt", [](TForm1& f) { f.Button1->click(); }, "halted", 1},
    };
    // The leading 1 to 9 keeps out "0 of", so a match means that at least one block is done. A
    // quarter of the way reads "16,384 of 65,536 blocks (25%), 8.0 of 32.0 MiB, ".
    const QRegularExpression midRun(QStringLiteral("^[1-9][0-9,]* of 65,536 blocks \\([0-9]+%\\), [0-9.]+ of 32.0 MiB, "));
    const QRegularExpression summary(QStringLiteral("^Save summary: ([0-9]+) blocks done"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        open("sim,size=32M"); // on the lines: seconds for the whole card
        ASSERT_TRUE(start());
        // A name for each case, so a file left by the case before cannot decide the checks on the
        // image and its part file.
        chosen = file(std::string(c.how) + ".img");
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        form->menuAction(ButtonId::SaveImage)->trigger();
        // Waits with the event loop running, since the label changes only as progress reaches the
        // GUI thread. press() would return only at the end of the save, too late to stop it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return midRun.match(form->ImageProgress->progressLabel->text()).hasMatch(); }, 20000))
            << form->ImageProgress->progressLabel->text().toStdString();

        // While it runs: the dialog up but not modal, halt live, every other control off.
        EXPECT_TRUE(form->ImageProgress->isVisible());
        EXPECT_FALSE(form->ImageProgress->isModal());
        EXPECT_EQ(form->ImageProgress->windowTitle(), "Save image");
        EXPECT_EQ(form->ImageProgress->fileLabel->text().toStdString(), chosen.string());
        // Takes the first word of the label and drops its commas: "16,384 of ..." gives 16384. No
        // events run between reading the label and the bar, so both show the same progress report.
        const std::uint64_t shownDone =
            form->ImageProgress->progressLabel->text().section(' ', 0, 0).remove(QLatin1Char(',')).toULongLong();
        // The same whole-number division as the bar's, rounded down: 16,384 blocks done give a
        // quarter of kBarSteps.
        EXPECT_EQ(static_cast<std::uint64_t>(form->ImageProgress->bar->value()),
                  shownDone * mmc::ImageProgressDialog::kBarSteps / 65536);
        for (const auto& item : mmc::kCardMenu)
            EXPECT_FALSE(form->menuAction(item.id)->isEnabled()) << item.caption;
        for (const auto& b : mmc::kButtons)
            EXPECT_EQ(form->button(b.id)->isEnabled(), b.id == ButtonId::Button1) << b.caption;
        // trigger() on a disabled QAction does nothing, so the file dialog is not asked for a
        // second time.
        form->menuAction(ButtonId::VerifyImage)->trigger(); // off: nothing
        EXPECT_EQ(asked, std::vector<ImageOp>{ImageOp::save});

        c.stop(*form);
        // wait() needs a signal that comes after this call: the stop only asks for the end, and
        // the save finishes later through the event loop.
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_TRUE(log().startsWith(QStringLiteral("Save %1 after ").arg(QString::fromUtf8(c.ended))))
            << log().toStdString();
        const auto done = summary.match(status());
        ASSERT_TRUE(done.hasMatch()) << status().toStdString();
        // Taken from the summary, since more blocks may be done between the stop and the end.
        // Strictly between 0 and 65,536 proves that the save was under way and did not run to its
        // end.
        const std::uint64_t blocks = done.captured(1).toULongLong();
        EXPECT_GT(blocks, 0u);
        EXPECT_LT(blocks, 65536u);
        EXPECT_FALSE(fs::exists(chosen)) << "the image gets its name only once whole";
        // The part file stays after a stop. Its size must match the summary exactly: 1,000 blocks
        // done would be 512,000 bytes, with no piece of a further block.
        EXPECT_EQ(fs::file_size(mmc::partPath(chosen.string())), blocks * mmc::kBlockSize)
            << "whole up to the last block done";
        EXPECT_FALSE(form->ImageProgress->isVisible());
        for (const auto& item : mmc::kCardMenu)
            EXPECT_TRUE(form->menuAction(item.id)->isEnabled()) << item.caption;
        EXPECT_EQ(quits, c.quits);
    }
}

// "Check card...": off the GUI thread with the progress dialog up, then the
// result in its own dialog; the card's flash as it was.
TEST_F(ImageMenu, CheckCardFindsAFakeAndShowsTheResult)
{
    const std::string state = (dir / "state").string();
    // Set before the window opens, so the check's backup goes to the test's folder and not to the
    // user's state directory.
    ASSERT_EQ(::setenv("XDG_STATE_HOME", state.c_str(), 1), 0);
    // 4096 blocks of 512 bytes are the 2 MiB that the fake really has, out of the 8 MiB it claims.
    // Its last block is the 4,095 of the expected result.
    const Bytes flash = pattern(4096);
    writeFile(cardImage(), flash);
    open("sim:" + cardImage().string() + ",card=sdhc,size=8M,fake=2M,fake-mode=drop,via=spi");
    QStringList results;
    form->showCheckResult = [&](const QString& text) { results << text; };
    ASSERT_TRUE(start());
    // Made after init MMC has ended, so the first signal recorded is the check's own start. At
    // least two are needed: one for the start and one for the end.
    QSignalSpy running(form.get(), &TForm1::runningChanged);
    ASSERT_TRUE(press(ButtonId::CheckCard));
    ASSERT_GE(running.count(), 2);
    EXPECT_TRUE(running.first().first().toBool()) << "the controls wait while it runs";
    // The result may be shown after operationFinished, so this keeps running events until it
    // arrives.
    QTRY_COMPARE(results.size(), 1);
    EXPECT_TRUE(results[0].contains(QStringLiteral("Counterfeit"))) << results[0].toStdString();
    EXPECT_TRUE(results[0].contains(QStringLiteral("blocks 0 to 4,095"))) << results[0].toStdString();
    EXPECT_TRUE(status().startsWith(QStringLiteral("Check: counterfeit"))) << status().toStdString();
    EXPECT_FALSE(form->ImageProgress->isVisible());
    EXPECT_FALSE(form->busy());
    close();
    EXPECT_EQ(readFile(cardImage()), flash);
    // The first half guards the second: is_empty() throws on a path that does not exist, and the
    // state directory need not have been made.
    EXPECT_TRUE(!fs::exists(state) || fs::is_empty(fs::path(state) / "mmc-bench")) << "the backup goes once the blocks are back";
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
