// What the board's calls that can fail give back: a value, or the reason why
// there is none, in Portuguese and ready to show. The control's own 16-bit
// statuses are not results: they are the contract.
#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace TarvikBoard {

struct Failure
{
    QString reason;
};

inline Failure fail(QString reason)
{
    return Failure{std::move(reason)};
}

template<typename T>
class [[nodiscard]] Result
{
public:
    Result(T value)
        : outcome(std::move(value))
    { }
    Result(Failure failure)
        : outcome(std::move(failure))
    { }

    bool ok() const { return std::holds_alternative<T>(outcome); }
    explicit operator bool() const { return ok(); }
    const T &value() const { return std::get<T>(outcome); }
    T &value() { return std::get<T>(outcome); }
    const T &operator*() const { return value(); }
    const T *operator->() const { return &value(); }
    // Empty when there is a value.
    QString reason() const { return ok() ? QString() : std::get<Failure>(outcome).reason; }

private:
    std::variant<T, Failure> outcome;
};

// Done, or why not.
template<>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Failure failure)
        : failureReason(std::move(failure.reason))
    { }

    bool ok() const { return failureReason.isEmpty(); }
    explicit operator bool() const { return ok(); }
    const QString &reason() const { return failureReason; }

private:
    QString failureReason;
};

using Outcome = Result<void>;

} // namespace TarvikBoard
