// Runs walk actions on the real window over the simulated board, as an
// operator would, and after every action reads what the window and the board
// show and checks the walk's promises on it.
#pragma once

#include "BoardSocket.h"
#include "WalkConfigs.h"
#include "WalkPromises.h"
#include "WalkState.h"

#include "MessageBoxes.h"
#include "fConferencia.h"

#include <memory>
#include <optional>
#include <vector>

class WalkRunner
{
public:
    explicit WalkRunner(const WalkConfigs &configs);
    ~WalkRunner();
    WalkRunner(const WalkRunner &) = delete;
    WalkRunner &operator=(const WalkRunner &) = delete;

    // A fresh window on a fresh board, its configuration path set to the main file.
    std::optional<WalkFailure> open();

    std::optional<WalkFailure> perform(const QString &line);

    // The window and the board after the last action.
    const WalkState &state() const { return current; }

private:
    // Does on the window what the action says; a board command's reply is returned.
    QString act(const WalkAction &action);
    void clickEntry(int row, bool toggle);
    qsizetype logLineCount() const;
    QStringList newLogLines();
    // Reads what the step left and checks the promises on it.
    std::optional<WalkFailure> finish(WalkStep &step);

    const WalkConfigs &configs;
    std::vector<MessageBoxRequest> boxes;
    std::unique_ptr<TForm1> form;
    BoardSocket socket;
    WalkPromises promises;
    WalkState current;
    qsizetype logLinesSeen = 0;
};
