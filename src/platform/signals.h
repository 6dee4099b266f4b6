// Signals, and the end of the controlling program's reading of standard output, handled on
// ordinary threads: an async-signal handler only writes the signal's number to a pipe, one thread
// reads it and hands each event's work to the global queue, where the work runs one at a time in
// the order the events arrived. Work that goes ahead (a stop) has a line of its own: it starts at
// once, beside the ordered work that runs, however much of it waits.
//
// The relay and its threads live until the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>

namespace platform {

// Makes one dedicated thread the only one that receives these signals, so that their work keeps
// the order in which they arrived even when they come in quick succession (a thread preempted
// inside the signal handler would otherwise let a later signal overtake). Call it first in main,
// before any other thread starts, since threads inherit the caller's signal mask. Until
// handleSignal is called for one of them, it is blocked: it waits, and is handled then.
void receiveSignalsOnOneThread(std::initializer_list<int> signals);

// For a run that handles none of them (the permission check): the calling thread lets them in at
// their default action, a pending one at once. Call it on the main thread.
void leaveUnhandledSignalsToTheirDefault();

// Where a signal's work runs: inOrder, one at a time with the other inOrder work, in the order
// the signals arrived; ahead, one at a time with the other ahead work, without waiting for any
// inOrder work (running or waiting).
enum class SignalWork { inOrder, ahead };

// From now on, signo runs handler on the global queue instead of its default action.
void handleSignal(int signo, std::function<void(int)> handler, SignalWork work = SignalWork::inOrder);

// As handleSignal, unless signo is ignored (as whoever started the process may have left it:
// nohup ignores SIGHUP); then it stays ignored. Answers whether the handler was installed.
bool handleSignalUnlessIgnored(int signo, std::function<void(int)> handler,
                               SignalWork work = SignalWork::inOrder);

// From now on, handler runs once, as ahead work, when the reader of standard output has gone:
// when standard output is a pipe or a socket whose reading end has closed (a thread waits on it,
// costing nothing meanwhile), or when a write to it failed with EPIPE (reportOutputWriteError).
// Nothing is watched when standard output is a file or a terminal.
void handleOutputReaderGone(std::function<void()> handler);

// For the writer of standard output, from any thread: whether its reader has gone, after which
// nothing more is to be written.
bool outputReaderGone();

// What waits unread in standard output's pipe or socket: the bytes written that its reader has not
// taken yet, and how many it holds at most (a pipe's size; a socket's send buffer, in the same
// units as unread: the kernel's bookkeeping of each write, more than its bytes).
struct OutputBacklog {
  std::size_t unread = 0;
  std::size_t capacity = 0;
};
// For the writer of standard output, from any thread: the backlog of a pipe or a socket; none for
// anything else (a file, a terminal), where nothing waits for a reader.
std::optional<OutputBacklog> outputBacklog();

// For the writer of standard output, from any thread: a write or flush failed with this errno.
// EPIPE (with SIGPIPE ignored) means the reader has gone.
void reportOutputWriteError(int error);

}  // namespace platform
