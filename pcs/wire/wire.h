// pcs/wire/wire.h
//
// One request/reply exchange with the PCS server: the socket connection,
// the request's composition (request line, headers, tagged-data body),
// reading and judging the reply head, and the spool files long bodies are
// received into.
//
// How the functions of this folder answer: 1 for success, 0 for failure; a
// byte count, where 0 means that nothing was sent or received; composed text
// as a ByteString, empty on failure; a pointer, null on failure. A step that
// may still be under way tells three cases apart with 1 done, 0 not yet and
// -1 failed (SocketConnection's StartConnect, StartConnectTo and
// WaitConnected); nothing else answers -1. Nothing throws.
//
// Results the design fixes otherwise, kept as they are: the judged outcome of
// an exchange is an ExchangeStatus (0 to 5, exchange_status.h), which is 0 for
// STATUS_CONTINUE and not a failure; it always comes through an output,
// beside the 1 or 0 of the call.
#pragma once
