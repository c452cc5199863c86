#include "pcs/pcs_client.h"

// Kept apart from the manager, so that code which only carries requests does
// not need the library entries the manager calls.
CPCSRequest::~CPCSRequest() {
  delete[] pszHost;
  delete[] pszServiceName;
  delete[] pData;
}
