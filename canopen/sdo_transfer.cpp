// SDO transfers (CiA 301): one object entry uploaded or downloaded, expedited when it
// fits into the initiate message, otherwise in segments of 7 bytes with the toggle bit.
#include "canopen/sdo_transfer.h"

#include <string.h>

#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"

// Moves one object entry between the caller's buffer and the server as a run of blocking slot
// exchanges, each built afresh and ended before the next. The initiate step settles the index, the
// size and whether segments follow; the segment loops then carry the data, flipping the toggle
// after each good answer. All steps share the caller's request: its result gates the segment
// loops, and for uploads its length changes from capacity to announced size to bytes stored.
static const uint32_t EXPEDITED_MAX = 4;  // data bytes of an initiate message
static const uint32_t SEGMENT_MAX = 7;    // data bytes of a segment message

// The abort code is 0 unless the server itself aborted, because the exchange clears it at the
// start.
static void take_failure(sdo_request *request, const sdo_exchange *exchange) {
    request->result = exchange->status;
    request->abort_code = exchange->abort_code;
}

// Zero-initialised, so fields a caller leaves alone (toggle, n, unused data bytes) go out as 0.
static sdo_exchange new_exchange(uint8_t answer_cs, uint8_t cs, const sdo_request *request) {
    sdo_exchange exchange{};
    exchange.answer_cs = answer_cs;
    exchange.msg.cs = cs;
    // In segment messages the index is not sent; it names the object in the slot's aborts.
    exchange.msg.index = request->index;
    exchange.msg.subindex = request->subindex;
    return exchange;
}

// Meaningful only after status 0, when msg holds the decoded answer instead of the request.
// Segment answers carry no index, so only the initiate steps use this.
static bool answer_names_request(const sdo_exchange *exchange, const sdo_request *request) {
    return exchange->msg.index == request->index && exchange->msg.subindex == request->subindex;
}

void sdo_transfer(sdo_request *request) {
    request->result = 0;
    request->abort_code = 0;
    if (request->data == nullptr || request->length == 0) {
        request->result = SDO_NO_BUFFER;
        return;
    }
    // The kind is normalised first, so a request left at 11 or 12 by an earlier upload can be used
    // again.
    if (request->transfer >= SDO_TRANSFER_UPLOAD) {
        request->transfer = SDO_TRANSFER_UPLOAD;
        sdo_initiate_upload(request);
        // The result is tested too, since the kind is already set when the initiate step fails on
        // a wrong object or size.
        if (request->transfer == SDO_TRANSFER_SEGMENTED_UPLOAD && request->result == 0) {
            sdo_upload_segments(request);
        }
    } else if (request->length <= EXPEDITED_MAX) {
        request->transfer = SDO_TRANSFER_EXPEDITED_DOWNLOAD;
        sdo_initiate_download(request);
    } else {
        request->transfer = SDO_TRANSFER_SEGMENTED_DOWNLOAD;
        sdo_initiate_download(request);
        if (request->result == 0) sdo_download_segments(request);
    }
}

void sdo_initiate_download(sdo_request *request) {
    sdo_exchange exchange =
        new_exchange(SDO_SCS_INITIATE_DOWNLOAD, SDO_CCS_INITIATE_DOWNLOAD, request);
    exchange.msg.sc = 1;  // size indicated
    if (request->transfer == SDO_TRANSFER_EXPEDITED_DOWNLOAD) {
        const uint32_t count = request->length < EXPEDITED_MAX ? request->length : EXPEDITED_MAX;
        exchange.msg.e = 1;
        // n counts the unused bytes: a length of 2 gives n = 2, a length of 4 gives n = 0.
        exchange.msg.n = (uint8_t)(EXPEDITED_MAX - count);
        memcpy(exchange.msg.data, request->data, count);
    } else {
        exchange.msg.e = 0;
        exchange.msg.n = 0;
        // The data area carries the total length, low byte first: 300 bytes (0x12C) go as 2C 01 00
        // 00.
        exchange.msg.data[0] = (uint8_t)(request->length & 0xFFu);
        exchange.msg.data[1] = (uint8_t)((request->length >> 8) & 0xFFu);
        exchange.msg.data[2] = (uint8_t)((request->length >> 16) & 0xFFu);
        exchange.msg.data[3] = (uint8_t)(request->length >> 24);
    }

    sdo_run_exchange(&exchange);
    if (exchange.status != SDO_OK) {
        take_failure(request, &exchange);
        return;
    }
    if (answer_names_request(&exchange, request)) return;
    // An expedited download is complete with this answer, so only a segmented one is still open at
    // the server and needs the abort.
    if (request->transfer == SDO_TRANSFER_SEGMENTED_DOWNLOAD) {
        sdo_send_abort(request->index, request->subindex, SDO_ABORT_LENGTH_MISMATCH);
    }
    request->result = SDO_WRONG_OBJECT;
}

// Needs a length above 0, as the first segment is sent before remaining is tested. For 10 bytes it
// sends 7 with toggle 0, n = 0, c = 0, then 3 with toggle 1, n = 4, c = 1.
void sdo_download_segments(sdo_request *request) {
    uint8_t toggle = 0;
    uint32_t remaining = request->length;
    const uint8_t *source = request->data;

    do {
        sdo_exchange exchange =
            new_exchange(SDO_SCS_DOWNLOAD_SEGMENT, SDO_CCS_DOWNLOAD_SEGMENT, request);
        exchange.msg.t = toggle;
        uint32_t count;
        // Strictly greater, so exactly 7 remaining bytes form the last segment with n = 0 and c =
        // 1.
        if (remaining > SEGMENT_MAX) {
            exchange.msg.n = 0;
            exchange.msg.sc = 0;
            count = SEGMENT_MAX;
        } else {
            exchange.msg.sc = 1;  // no more segments
            exchange.msg.n = (uint8_t)(SEGMENT_MAX - remaining);
            count = remaining;
        }
        memcpy(exchange.msg.data, source, count);
        source += count;
        remaining -= count;

        sdo_run_exchange(&exchange);
        if (exchange.status != SDO_OK) {
            take_failure(request, &exchange);
            return;
        }
        // The answer must echo the toggle just sent; msg.t now comes from the server because the
        // exchange replaced the request.
        if (exchange.msg.t != toggle) {
            sdo_send_abort(request->index, request->subindex, SDO_ABORT_TOGGLE);
            request->result = SDO_TOGGLE_ERROR;
            return;
        }
        toggle ^= 1u;
    } while (remaining != 0);
}

void sdo_initiate_upload(sdo_request *request) {
    sdo_exchange exchange = new_exchange(SDO_SCS_INITIATE_UPLOAD, SDO_CCS_INITIATE_UPLOAD, request);

    sdo_run_exchange(&exchange);
    if (exchange.status != SDO_OK) {
        take_failure(request, &exchange);
        return;
    }
    // Set before the checks below, which use the kind to decide whether an abort is due.
    request->transfer =
        exchange.msg.e ? SDO_TRANSFER_EXPEDITED_UPLOAD : SDO_TRANSFER_SEGMENTED_UPLOAD;

    if (!answer_names_request(&exchange, request)) {
        if (request->transfer == SDO_TRANSFER_SEGMENTED_UPLOAD) {
            sdo_send_abort(request->index, request->subindex, SDO_ABORT_LENGTH_MISMATCH);
        }
        request->result = SDO_WRONG_OBJECT;
        return;
    }

    if (request->transfer == SDO_TRANSFER_EXPEDITED_UPLOAD) {
        uint32_t size;
        if (exchange.msg.sc) {
            // With n = 1 the object has 3 bytes; a buffer of 2 is then refused and left untouched.
            size = EXPEDITED_MAX - exchange.msg.n;
            if (size > request->length) {
                request->result = SDO_TOO_LARGE;  // no abort: the transfer is already over
                return;
            }
        } else {
            // Without an indicated size the object's length is unknown, so up to 4 bytes are
            // taken, limited by the buffer.
            size = request->length < EXPEDITED_MAX ? request->length : EXPEDITED_MAX;
        }
        memcpy(request->data, exchange.msg.data, size);
        request->length = size;
        return;
    }

    if (!exchange.msg.sc) return;  // no size given: length stays the capacity
    const uint32_t size = can_read_le32(exchange.msg.data);
    if (size > request->length) {
        sdo_send_abort(request->index, request->subindex, SDO_ABORT_LENGTH_HIGH);
        request->result = SDO_TOO_LARGE;
        return;
    }
    // From here the announced size, not the capacity, limits the segments: with 10 announced and a
    // buffer of 100, an 11th byte counts as too large.
    request->length = size;
}

void sdo_upload_segments(sdo_request *request) {
    uint8_t toggle = 0;
    uint32_t remaining = request->length;
    uint32_t received = 0;
    uint8_t *destination = request->data;

    for (;;) {
        sdo_exchange exchange =
            new_exchange(SDO_SCS_UPLOAD_SEGMENT, SDO_CCS_UPLOAD_SEGMENT, request);
        exchange.msg.t = toggle;

        sdo_run_exchange(&exchange);
        if (exchange.status != SDO_OK) {
            take_failure(request, &exchange);
            break;
        }
        if (exchange.msg.t != toggle) {
            sdo_send_abort(request->index, request->subindex, SDO_ABORT_TOGGLE);
            request->result = SDO_TOGGLE_ERROR;
            break;
        }
        if (remaining > 0) {
            // n may be 7, which makes an empty segment: nothing is copied and the loop goes on
            // unless c is set.
            uint32_t count = SEGMENT_MAX - exchange.msg.n;
            if (count > remaining) {
                count = remaining;  // keep what fits; a later failure replaces this result
                request->result = SDO_TOO_LARGE;
            }
            memcpy(destination, exchange.msg.data, count);
            destination += count;
            remaining -= count;
            // The expected bytes are all stored, yet the server sent another segment, so the
            // transfer is aborted.
            received += count;
        } else if (request->length != 0) {
            sdo_send_abort(request->index, request->subindex, SDO_ABORT_LENGTH_HIGH);
            request->result = SDO_TOO_LARGE;
            break;
        }
        // remaining 0 and length 0: the server announced 0 bytes; its data are dropped
        toggle ^= 1u;
        // Only c ends the loop without an abort or failure; remaining reaching 0 does not, since
        // the server may still owe its last segment.
        if (exchange.msg.sc) break;  // c: no more segments
    }
    // Also reached after a failure, so length then tells how many leading bytes of the buffer were
    // filled.
    request->length = received;
}
