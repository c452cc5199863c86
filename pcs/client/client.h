// pcs/client/client.h
//
// The library's side of the host-facing API (include/pcs/pcs_client.h):
// CPCSManager and CPCSRequest, the global ServiceManager that carries out the
// library entries and watches the link, and NetOutboundService, which serves
// every request on a worker of its own.
//
// How the functions of this folder answer: 1 for success or yes, 0 for
// failure or no; a worker's thread id, where 0 means failure; a pointer, null
// when there is none. The outcome of a request is never a result: it reaches
// the request's callback as one final record, with the failure codes -1 to -8
// in it. Nothing throws across an interface.
//
// Results the design fixes otherwise, kept as they are:
// - CPCSManager::PCS_Send answers 0 when a worker took the request and -1 when
//   it was not taken; PCS_Init answers nonzero while the library runs.
// - ServiceManager::ProbeDialUp answers the link mode to use: 1 (dial-up)
//   when the dial-up service is installed, else 2 (permanent network).
// - NetOutboundService::HandleRequest answers its worker's exit code, and
//   replies to the sender what each command defines (net_outbound_service.h).
#pragma once
