// Memo channels (channel.cc): tb::channel opens one cell of a bytes property as a Tcl
// channel of type "tb". The channel type and its strategy are internal to channel.cc; this
// is what the rest of the layer needs of them.
#ifndef TCL_CHANNEL_H_
#define TCL_CHANNEL_H_

// Flushes every open memo channel into its cell: output a script wrote and did not flush
// must reach the storage before the storage is committed at exit. Changes nothing else.
void Tb_FlushMemoChannels();

#endif  // TCL_CHANNEL_H_
