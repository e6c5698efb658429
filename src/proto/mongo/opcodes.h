// Per-opcode validators (body bytes -> record) and processors (record -> query event), as
// named by the opcode table.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "common/error.h"
#include "proto/mongo/records.h"
#include "proto/mongo/wire.h"

namespace qs::proto::mongo {

// Opcodes 1000 and 2003: recognised, never valid.
std::expected<OpArgs, Error> validateNothing(std::span<const std::byte> body, bool truncated);
// Each validator turns the body bytes of one opcode into an OpArgs record or gives an Error. The
// truncated flag goes with the body to each of them.
std::expected<OpArgs, Error> validateQuery(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateMsgRequest(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateCommand(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateInsert(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateUpdate(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateDelete(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateGetMore(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateKillCursors(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateReply(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateCommandReply(std::span<const std::byte> body, bool truncated);
std::expected<OpArgs, Error> validateMsgResponse(std::span<const std::byte> body, bool truncated);
// The OP_MSG validators as the opcode table calls them: the record built in place in out.
std::optional<Error> validateMsgRequestInto(std::span<const std::byte> body, bool truncated, OpArgs& out);
// The response counterpart of validateMsgRequestInto, filling out in the same way.
std::optional<Error> validateMsgResponseInto(std::span<const std::byte> body, bool truncated, OpArgs& out);

// Processors take the context and the message by non-const reference, so either may be changed.
// Each returns an optional Error.
std::optional<Error> processQuery(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processCommand(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processInsert(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processUpdate(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processDelete(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processGetMore(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processKillCursors(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processReply(ProcessorContext& c, mongoMsgType& m);
std::optional<Error> processCommandReply(ProcessorContext& c, mongoMsgType& m);

}  // namespace qs::proto::mongo
