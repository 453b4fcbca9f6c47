/*
 * Message attribute bits: the usual FidoNet meanings of the low 16 bits of
 * MessageHeader.attributes. The library itself interprets only
 * ATTR_RECEIVED (an indexed base carries it into its index); a directory
 * area keeps the low 16 bits.
 */
#ifndef TESSALY_ATTRIBUTES_H
#define TESSALY_ATTRIBUTES_H

#define ATTR_PRIVATE 0x0001u
#define ATTR_CRASH 0x0002u
#define ATTR_RECEIVED 0x0004u
#define ATTR_SENT 0x0008u
#define ATTR_FILE_ATTACHED 0x0010u
#define ATTR_IN_TRANSIT 0x0020u
#define ATTR_ORPHAN 0x0040u
#define ATTR_KILL_SENT 0x0080u
#define ATTR_LOCAL 0x0100u
#define ATTR_HOLD 0x0200u
/* 0x0400 has no meaning assigned here. */
#define ATTR_FILE_REQUEST 0x0800u
#define ATTR_RETURN_RECEIPT_REQUEST 0x1000u
#define ATTR_IS_RETURN_RECEIPT 0x2000u
#define ATTR_AUDIT_REQUEST 0x4000u
#define ATTR_FILE_UPDATE_REQUEST 0x8000u

#endif
