#include "smm/variable_protocol.h"

#include "services/query_info.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "smm/comm_buffer.h"
#include "uefi/guids.h"

const EFI_GUID gVariableServiceGuid =
    EFI_GUID_INIT(0x45AC8863, 0xE3FA, 0x4A38, 0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50);

const EFI_SMM_VARIABLE_PROTOCOL gSmmVariableProtocol = {GetVariable, GetNextVariableName,
                                                        SmmProtocolSetVariable, QueryVariableInfo};

const EFI_SMM_VARIABLE_PROTOCOL gVariableServiceTable = {GetVariable, GetNextVariableName,
                                                         SetVariable, QueryVariableInfo};
