// The anti-passback core's chief header: passage register, client registry and
// message protocol.
#pragma once

#include "apb/ClientItem.h"
#include "apb/ClientsList.h"
#include "apb/Crc.h"
#include "apb/InfoList.h"
#include "apb/Lines.h"
#include "apb/MessageReader.h"
#include "apb/Protocol.h"
