// Memo channels (channel.cc): tb::channel opens one cell of a bytes property as a Tcl
// channel of type "tb". The channel type and its strategy are internal to channel.cc; this
// is what the rest of the layer needs of them.
#ifndef TCL_CHANNEL_H_
#define TCL_CHANNEL_H_

#include <string>

class c4_Storage;

// Flushes every open memo channel into its cell: output a script wrote and did not flush
// must reach the storage before the storage is committed at exit. Changes nothing else.
void Tb_FlushMemoChannels();

// Flushes the open memo channels whose cells lie in storage into their cells, before the
// storage commits, closes or rolls back: a commit then holds everything written before it,
// whatever the channels' buffering. With detach (the storage is closing or rolling back)
// those channels then lose their cells: reads find end of file, writes fail. Output that
// could not be stored is reported when its channel is closed; the result then says so as
// well (empty when everything was stored).
// A transform stacked on a channel runs scripts when flushed, which may do anything, even
// close the storage: with scripts, callers look their entry up again afterwards; without,
// such channels are not flushed (a detached one then fails when its output is flushed).
std::string Tb_FlushMemoChannels(const c4_Storage& storage, bool detach, bool scripts);

#endif  // TCL_CHANNEL_H_
