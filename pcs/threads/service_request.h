// pcs/threads/service_request.h
//
// How a service is asked and answered. A request is a MessageBlock whose value
// is the request code (never 0) and whose args is the address of its argument
// list; the first argument says the operation: OP_START and OP_STOP go to the
// front desk itself, anything else to the service's HandleRequest. A reply
// carries the reply value and no arguments.
//
// The argument list is an array of pointer-sized words in the sender's
// memory, valid until the sender is replied to: numbers are widened to a
// word, addresses kept whole. A handler reads what it needs before it replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace pcs {

inline constexpr int32_t CMD_CONTROL = 1;  // the code of start and stop commands
inline constexpr uintptr_t OP_START = 0;
inline constexpr uintptr_t OP_STOP = 1;

// The argument list by name: word 0 is the operation of every command; the
// words after it are the operation's own arguments, in the order SendCommand
// was given them. Each operation with arguments names them the same way
// (see NetOutboundService's SendArgs).
struct CommandArgs {
  static constexpr size_t kOperation = 0;
  static constexpr size_t kFirstArgument = 1;

  static uintptr_t Operation(const uintptr_t* args) { return args[kOperation]; }
};

// One argument as a word of the argument list.
template <class T>
uintptr_t RequestWord(T argument) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(argument);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<uintptr_t>(static_cast<std::underlying_type_t<T>>(argument));
  } else {
    static_assert(std::is_integral_v<T>, "a request argument is a number or an address");
    return static_cast<uintptr_t>(argument);
  }
}

// Calls send(code, words) with the arguments laid out as an argument list
// in this frame (words null when there are none), and answers its result.
template <class Send, class... Arguments>
int32_t WithRequestWords(Send send, int32_t code, Arguments... arguments) {
  if constexpr (sizeof...(Arguments) == 0) {
    return send(code, nullptr);
  } else {
    const uintptr_t words[] = {RequestWord(arguments)...};
    return send(code, words);
  }
}

// Sends the request (code, words) to a front desk and waits for the reply:
// the reply value, or 0 when the send failed. words may be null (no
// arguments). A front desk that ends before it answers releases the sender
// unanswered: the result is then the code itself. repliedBy, when given, gets
// the id of the thread that answered: the caller's own when nobody did, 0
// when the send failed.
int32_t SendRequest(uint32_t frontDeskId, int32_t code, const uintptr_t* words,
                    uint32_t* repliedBy = nullptr);

// Answers a sender with value, on behalf of the thread that received it
// (which may be the caller). 1, or 0 when that sender waits for no reply from it.
int ReplyWithValue(uint32_t senderId, uint32_t receivedBy, int32_t value);
// The same for one request only (ThreadLib::ReplyForRequest): 0 when that
// request has been answered already, whatever the sender waits on now.
int ReplyToRequest(uint32_t senderId, uint32_t receivedBy, uint32_t request, int32_t value);

}  // namespace pcs
