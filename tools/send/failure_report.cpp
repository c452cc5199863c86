/*
 * Turns a failure code of the library into pcs-send's exit status and into the line its user
 * reads. The two public functions keep no state and treat an unknown code alike, as the general
 * failure. A refusal by a proxy depends on more than the code, so DescribeFailure leaves its
 * wording to ProxyRefusal, which goes by how the questions for credentials went.
 */
#include "tools/send/failure_report.h"

#include "pcs/pcs_client.h"

namespace pcs::tools {
namespace {

std::string ProxyRefusal(const FailureContext& context) {
  const std::string who = context.target;
  switch (context.credentials) {
    case CredentialStory::kNotAsked:
    case CredentialStory::kNoneGiven:
      return who + " asked for credentials and none were given (give them with --proxy-user)";
    case CredentialStory::kRefused:
      return who + " refused the credentials given for user \"" + context.proxyUser + "\"";
    case CredentialStory::kDeclined:
      return who + " asked for credentials and none were given at the terminal";
    case CredentialStory::kRefusedAtLast:
      return who + " refused the credentials given at the terminal " +
             std::to_string(context.questions) + " times; giving up";
  }
  // Reached only with a value outside the enumeration. The switch has no default, so a compiler
  // can warn when a new story lacks its line.
  return who + " asked for credentials";
}

}  // namespace

int SendStatusForFailure(int32_t code) {
  // The codes are negative, from PCS_ERR_PROXYAUTH at -8 up to PCS_ERR_BADREQUEST at -1, so the
  // subtraction below adds: -8 gives 10 + 8 = 18. A code such as 0 or -9 becomes -7 first and
  // gives 17.
  if (code < PCS_ERR_PROXYAUTH || code > PCS_ERR_BADREQUEST) code = PCS_ERR_FAILED;
  return kSendFailureBase - code;
}

std::string DescribeFailure(int32_t code, const FailureContext& context) {
  switch (code) {
    case PCS_ERR_BADREQUEST:
      return "the library refused the request as incomplete (an empty host name?)";
    case PCS_ERR_OFFLINE:
      return "the network link is down (link mode " + context.linkName + "), so nothing was sent";
    case PCS_ERR_CONNECT:
      if (context.systemProxy) {
        return "could not connect to " + context.target +
               ": refused, no such host, no answer within 30 seconds, or the system's proxy"
               " setting could not be used (PCS_DEBUG=1 shows why)";
      }
      return "could not connect to " + context.target +
             ": refused, no such host, or no answer within 30 seconds";
    case PCS_ERR_ABORTED:
      return "the connection to " + context.target + " broke off before the reply was complete";
    case PCS_ERR_BADVERSION:
      return "the server at " + context.server +
             " is not a PCS server, or does not speak this client's protocol (PCS/1.00)";
    case PCS_ERR_BADPLUGIN:
      return "the server at " + context.server + " has no service named \"" + context.service +
             "\"";
    case PCS_ERR_PROXYAUTH:
      // Tested before the credentials, because without a proxy the advice to give some with
      // --proxy-user would mislead.
      if (!context.behindProxy) {
        return "the server at " + context.server +
               " asked for proxy credentials, but no proxy is in use (is it a proxy? see --proxy)";
      }
      return ProxyRefusal(context);
    case PCS_ERR_FAILED:
    default:
      return "the exchange with " + context.target +
             " failed: it refused the request (too long a body?), or its reply could not be"
             " read";
  }
}

}  // namespace pcs::tools
