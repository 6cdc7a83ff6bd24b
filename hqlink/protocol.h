#pragma once

// The frame layout of the headquarters command link, for both ends.
//
// Request (store to headquarters):  tag(4) command(6) code(2) payload terminator
// Reply (headquarters to store):    tag(4) name(6) status(2) number(6) payload terminator
//
// Header fields are ASCII, so their byte and character positions are the same; the payload
// travels in the workstation's code page.

#include <QtGlobal>

namespace hqproto {

// Positions counted from 0.
inline constexpr qsizetype kTagPos = 0;
inline constexpr qsizetype kTagLen = 4;
inline constexpr qsizetype kCommandPos = 4;  // the reply's name field sits here too
inline constexpr qsizetype kCommandLen = 6;
inline constexpr qsizetype kCodePos = 10;  // the reply's status field sits here too
inline constexpr qsizetype kCodeLen = 2;
inline constexpr qsizetype kRequestPayloadPos = 12;
inline constexpr qsizetype kNumberPos = 12;  // replies only
inline constexpr qsizetype kNumberLen = 6;
inline constexpr qsizetype kReplyPayloadPos = 18;

// Ends every frame; never appears inside one.
inline constexpr char kTerminator = '\x03';

inline constexpr char kTag[] = "QHQ ";
inline constexpr char kGreeting[] = "TCPCNT";  // request: access code; reply: acknowledgement
inline constexpr char kClosing[] = "TCPCLS";   // reply only: the server program is closing
inline constexpr char kRunStatement[] = "SERVER";
inline constexpr char kRunQuery[] = "SELECT";
inline constexpr char kOk[] = "00";
inline constexpr char kStatusDbError[] = "01";  // the database refused the statement
inline constexpr char kStatusBusy[] = "05";     // not run: the server is full or busy; later
inline constexpr char kStatusRefused[] = "06";  // the server's policy refused it, for good

inline constexpr char kDefaultAccessCode[] = "6093";
inline constexpr quint16 kDefaultPort = 3504;

// Default of both ends' bound on what a frame may carry (the server on its requests and
// answers, the client on the answers it takes); each end has a setting for it.
inline constexpr qint64 kMaxFrameBytes = 4 * 1024 * 1024;

}  // namespace hqproto
