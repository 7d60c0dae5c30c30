// One console at a time writes a folder's status log: a second one's lines
// would interleave with the first's in the day's file. The console holds a
// lock file in the folder for as long as it runs; a second console on the
// same folder is refused and told to give another with --log-dir.
#pragma once

#include <QLockFile>
#include <QString>

class StatusLogLock
{
public:
    // Makes the folder if it is missing, as the log's files would.
    explicit StatusLogLock(const QString &folder);

    // Why this console may not write the folder, or empty. A lock that cannot
    // be made (no permission, say) refuses nothing: writing the files fails
    // too, and the log says so.
    QString refusal() const { return reason; }

private:
    QLockFile lock;
    QString reason;
};
