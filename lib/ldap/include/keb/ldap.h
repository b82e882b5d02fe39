// libkeb's LDAP version 3 client: the BER encoder and decoder, search filters,
// controls with Simple Paged Results, and (below) the connection handle, its
// messages, operations and the SASL/GSSAPI bind.
//
// Conventions of every section:
// - Tags and lengths are unsigned 32-bit on every platform (ber_tag_t,
//   ber_len_t). The BER functions return -1 on failure; as a tag that is
//   LBER_DEFAULT (0xFFFFFFFF). The BER layer has no error codes of its own
//   and keeps no global state.
// - The ldap_ and libldap_ functions return 0 or an LDAP result code
//   (LDAP_* below).
// - Memory handed out is malloc'd; each record is released by the free
//   function named in its contract.
// - A BerElement, a control list or an LDAP handle belongs to one thread at
//   a time.
#pragma once

#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

/* ===================================================================== codes */

/* Result codes: the server's (RFC 2251 numbering) and the client's own. */
#define LDAP_SUCCESS 0
#define LDAP_SOCKET_ERROR 1 /* a send failed for another reason */
#define LDAP_SIZELIMIT_EXCEEDED 4
#define LDAP_REFERRAL 10
#define LDAP_SASL_BIND_IN_PROGRESS 14
#define LDAP_NO_SUCH_ATTRIBUTE 16
#define LDAP_NO_SUCH_OBJECT 32
#define LDAP_INVALID_CREDENTIALS 49
#define LDAP_INSUFFICIENT_ACCESS 50
#define LDAP_BUSY 51 /* would block: the transfer continues on the next call */
#define LDAP_UNWILLING_TO_PERFORM 53
#define LDAP_ALREADY_EXISTS 68
#define LDAP_MESSAGE_TOO_LARGE 70 /* above the maximum incoming size */
#define LDAP_SERVER_DOWN 81
#define LDAP_ENCODING_ERROR 83
#define LDAP_DECODING_ERROR 84
#define LDAP_TIMEOUT 85
#define LDAP_AUTH_UNKNOWN 86
#define LDAP_FILTER_ERROR 87
#define LDAP_PARAM_ERROR 89
#define LDAP_NO_MEMORY 90
#define LDAP_CONNECT_ERROR 91
#define LDAP_NOT_SUPPORTED 92
#define LDAP_CONTROL_NOT_FOUND 93 /* controls given where none are taken */
#define LDAP_PARTIAL_VALUES 95    /* a ranged attribute: one range of the values */

/* ====================================================== BER: types and records */

typedef uint32_t ber_tag_t; /* identifier octets, first octet most significant */
typedef uint32_t ber_len_t; /* content length */
typedef int32_t ber_int_t;  /* INTEGER, ENUMERATED and BOOLEAN values */
typedef int32_t ber_slen_t; /* a count or -1 */

/* "No tag": as a tag argument it selects the element's universal tag; as a
 * result it means failure (or, while decoding, the end of the data). */
#define LBER_DEFAULT ((ber_tag_t)0xFFFFFFFFu)
#define LBER_ERROR LBER_DEFAULT

/* Universal tags. */
#define LBER_BOOLEAN ((ber_tag_t)0x01u)
#define LBER_INTEGER ((ber_tag_t)0x02u)
#define LBER_BITSTRING ((ber_tag_t)0x03u)
#define LBER_OCTETSTRING ((ber_tag_t)0x04u)
#define LBER_NULL ((ber_tag_t)0x05u)
#define LBER_ENUMERATED ((ber_tag_t)0x0Au)
#define LBER_SEQUENCE ((ber_tag_t)0x30u)
#define LBER_SET ((ber_tag_t)0x31u)

/* BerElement options. */
#define LBER_USE_DER 0x01 /* constructed elements close with the shortest length */

/* A counted byte string. A berval made by this layer owns its bytes (free
 * it with ber_bvfree), and they always carry one terminating NUL that
 * bv_len does not count. An empty value may have bv_val NULL. */
struct berval {
    ber_len_t bv_len;
    char *bv_val;
};

typedef struct berelement BerElement;

/* One open constructed element while encoding. Opening reserves room for the
 * tag octets and five length octets at sos_first; content goes to sos_ptr.
 * Both are octet offsets from the buffer start, so that growing the buffer
 * never has to rewrite them. */
typedef struct seqorset {
    BerElement *sos_ber;
    ber_len_t sos_clen; /* content octets so far */
    ber_tag_t sos_tag;
    ber_len_t sos_first;       /* where the tag goes */
    ber_len_t sos_ptr;         /* write position of the content */
    struct seqorset *sos_next; /* the enclosing open element, or NULL */
} Seqorset;

/* One encoding or decoding state. Made by ber_alloc_t, ber_init or
 * ber_init_no_copy; released by ber_free. The fields are visible so that a
 * decoding state can be copied (two elements then share one buffer, and
 * only one of them may free it); everything else goes through the functions.
 *
 * Encoding: ber_tag is the explicit tag for the next element (LBER_DEFAULT:
 * its universal tag); ber_ptr is where the next top-level octet goes and
 * ber_end the end of the allocated buffer.
 * Decoding: ber_ptr is the next octet to read, ber_end the end of the data,
 * and ber_tag holds the saved first octet of the element at ber_ptr
 * (LBER_DEFAULT at the end of the data): in-place decoding writes a NUL
 * after each value, over the first octet of the next element, and the saved
 * octet keeps it readable. So the cursor moves only through the decoding
 * functions, or back to the buffer start. */
struct berelement {
    ber_tag_t ber_tag;
    ber_len_t ber_len;    /* only ber_init_no_copy: the borrowed length */
    uint32_t ber_usertag; /* ber_printf: 't' applies to the next letter */
    uint32_t ber_options; /* LBER_USE_DER */
    char *ber_buf;        /* buffer start */
    char *ber_ptr;        /* cursor */
    char *ber_end;
    Seqorset *ber_sos;     /* innermost open element (encoding) */
    char *ber_rwptr;       /* cleared by ber_reset_internal, else unused */
    uint32_t ber_borrowed; /* 1: ber_buf is the caller's (ber_init_no_copy) */
};

/* ==================================================== BER: memory and buffers */

/* A zeroed element with tag LBER_DEFAULT, the given options and no buffer.
 * Returns NULL when memory runs out. Release with ber_free(ber, 1). */
KEB_EXPORT BerElement *ber_alloc_t(int options);

/* Frees ber; with free_buffer nonzero also its buffer and every open
 * element (ber_free_buf). NULL is ignored. */
KEB_EXPORT void ber_free(BerElement *ber, int free_buffer);
/* Frees ber's buffer and open elements (not ber itself). */
KEB_EXPORT void ber_free_buf(BerElement *ber);

/* A decoding element (options 0) over a private copy of bv's bytes,
 * positioned at the start. Returns NULL for a NULL bv or when memory runs
 * out. Release with ber_free(ber, 1). */
KEB_EXPORT BerElement *ber_init(const struct berval *bv);

/* A decoding element over the caller's bytes, which must stay alive (and,
 * for in-place decoding, writable) until the element is released with
 * ber_free(ber, 0). ber_len records bv->bv_len. Values decoded in place are
 * NUL-terminated inside the data, except one that ends at the end of the
 * borrowed data: the caller's memory past it is never touched. Returns NULL
 * for a NULL bv or when memory runs out. */
KEB_EXPORT BerElement *ber_init_no_copy(const struct berval *bv);

/* *bvp = a new berval (free with ber_bvfree) holding a copy of the octets
 * from the buffer start to the cursor, NUL-terminated; for a NULL ber an
 * empty berval (bv_val NULL, bv_len 0). Returns 0, or -1 for a NULL bvp or
 * when memory runs out (*bvp then untouched). */
KEB_EXPORT int ber_flatten(BerElement *ber, struct berval **bvp);
/* Fills bv with ber's buffer start and ber_len, without copying: bv borrows
 * ber's memory. Returns 0, or -1 for a NULL argument. */
KEB_EXPORT int ber_flatten_no_copy(BerElement *ber, struct berval *bv);

/* Free a berval and its bytes; a NULL-terminated berval array, its bervals
 * and their bytes; a NULL-terminated pointer array, each pointer and the
 * array. NULL is ignored. */
KEB_EXPORT void ber_bvfree(struct berval *bv);
KEB_EXPORT void ber_bvecfree(struct berval **bvec);
KEB_EXPORT void ber_memvfree(void **vec);
/* A new berval with a NUL-terminated copy of bv (an empty value gets bv_val
 * NULL). NULL for a NULL bv or when memory runs out. */
KEB_EXPORT struct berval *ber_bvdup(const struct berval *bv);

/* Copies at most n octets from the cursor (no more than remain) to dest and
 * advances the cursor. Returns the count, or -1 for a NULL argument. */
KEB_EXPORT ber_slen_t ber_read(BerElement *ber, char *dest, ber_len_t n);
/* Appends n octets of src: at the cursor when nosos is nonzero or no
 * element is open, else at the innermost open element's write position,
 * whose content length grows by n. Grows the buffer first when needed.
 * Returns n, or -1 when memory runs out. */
KEB_EXPORT int ber_write(BerElement *ber, const char *src, ber_len_t n, int nosos);
/* Grows the buffer so that a write of n octets at the current write
 * position fits: by the larger of 1000 and n octets at least. Pointers
 * into the old buffer (cursor, open elements) are moved along. Returns 0,
 * or -1 when memory runs out (the old buffer then stays). */
KEB_EXPORT int ber_realloc(BerElement *ber, ber_len_t n);
/* was_writing nonzero: the encoded octets become readable (end = cursor,
 * cursor = buffer start); zero: the cursor moves to the end. */
KEB_EXPORT void ber_reset_internal(BerElement *ber, int was_writing);

/* =============================================================== BER: encoder */

/* Each returns the number of octets written, or -1. A tag of LBER_DEFAULT
 * selects the universal tag of the element. Values go to the innermost open
 * element, or to the cursor when none is open. */
KEB_EXPORT int ber_put_tag(BerElement *ber, ber_tag_t tag, int nosos);
KEB_EXPORT int ber_put_len(BerElement *ber, ber_len_t len, int nosos);
KEB_EXPORT int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag);
KEB_EXPORT int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag);
/* tag is the tag to write (already resolved from LBER_DEFAULT). */
KEB_EXPORT int ber_put_int_or_enum(BerElement *ber, ber_int_t num, ber_tag_t tag);
KEB_EXPORT int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag);
/* REQUIRES: str not NULL. Writes strlen(str) octets. */
KEB_EXPORT int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag);
/* A NULL bv or one of length 0 writes an empty OCTET STRING. */
KEB_EXPORT int ber_put_berval(BerElement *ber, const struct berval *bv, ber_tag_t tag);
/* bit_count bits of str; the first content octet counts the unused bits. */
KEB_EXPORT int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bit_count,
                                 ber_tag_t tag);
KEB_EXPORT int ber_put_null(BerElement *ber, ber_tag_t tag);
/* Nonzero boolval writes 0xFF, zero 0x00. */
KEB_EXPORT int ber_put_boolean(BerElement *ber, ber_int_t boolval, ber_tag_t tag);

/* Open a constructed element (SEQUENCE 0x30, SET 0x31 by default); its
 * length is written when ber_put_seqorset closes it. Return 0 or -1. */
KEB_EXPORT int ber_start_seq(BerElement *ber, ber_tag_t tag);
KEB_EXPORT int ber_start_set(BerElement *ber, ber_tag_t tag);
KEB_EXPORT int ber_start_seqorset(BerElement *ber, ber_tag_t tag);
/* Closes the innermost open element: with LBER_USE_DER the shortest length
 * form, otherwise 0x84 and four octets. Returns the element's total octets,
 * or -1 when none is open. */
KEB_EXPORT int ber_put_seqorset(BerElement *ber);

/* Octets taken by a tag and by a length field (shortest form). */
KEB_EXPORT int ber_calc_taglen(ber_tag_t tag);
KEB_EXPORT int ber_calc_lenlen(ber_len_t len);

/* A function for the '!' letter of ber_printf: writes whatever it likes and
 * returns the octets written, 0, or -1 to fail. */
typedef int (*BEREncodeCallback)(BerElement *ber, void *arg);

/* Encodes one letter after another, stopping at the first that fails.
 * Returns the last letter's result: the octets it wrote, 0, or -1.
 * Letters and their arguments (exactly these types):
 *   t  ber_tag_t            the next letter's element carries this tag
 *   b  int                  BOOLEAN
 *   i  int                  INTEGER
 *   e  int                  ENUMERATED
 *   n  -                    NULL
 *   N  -                    nothing
 *   o  const char*, ber_len_t                OCTET STRING of that length
 *   s  const char* (not NULL)                OCTET STRING of its strlen
 *   O  const struct berval* (NULL: nothing)  OCTET STRING
 *   B, X  const char*, ber_len_t bit count   BIT STRING
 *   v  char** NULL-terminated (NULL: nothing)          one OCTET STRING each
 *   V  struct berval** NULL-terminated (NULL: nothing) one OCTET STRING each
 *   W  struct berval* ended by bv_val NULL (NULL: nothing) one each
 *   {  [  -                 open a SEQUENCE / a SET
 *   }  ]  -                 close the innermost open element
 *   !  BEREncodeCallback, void*   fn(ber, arg) is the letter's result
 * Any other letter fails. The pending tag applies to exactly one letter. */
KEB_EXPORT int ber_printf(BerElement *ber, const char *fmt, ...);

/* =============================================================== BER: decoder */

/* Each returns the tag of the element read, or LBER_DEFAULT on failure.
 * Malformed input (a tag of more than four identifier octets, a length of
 * more than four octets, the indefinite length form 0x80, content that runs
 * past the end of the data) fails. */
KEB_EXPORT ber_tag_t ber_get_tag(BerElement *ber);
/* Reads identifier and length; *len = the content length, which fits in
 * what remains. */
KEB_EXPORT ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len);
/* As ber_skip_tag without moving. */
KEB_EXPORT ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len);
/* Reads len (at most 4) content octets at the cursor as a sign-extended
 * two's complement number; 0 octets read as 0. */
KEB_EXPORT ber_tag_t ber_getnint(BerElement *ber, ber_int_t *num, ber_len_t len);
/* An INTEGER or ENUMERATED of any tag. */
KEB_EXPORT ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num);
/* *boolval = 0 or 1 (any nonzero octet is true). */
KEB_EXPORT ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *boolval);
/* Fails unless the length is 0. */
KEB_EXPORT ber_tag_t ber_get_null(BerElement *ber);
/* Copies the value into buf of *len octets; fails unless the value is
 * shorter than *len. NUL-terminates and sets *len to the value's length. */
KEB_EXPORT ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);
/* alloc nonzero: bv gets a new NUL-terminated copy (free bv->bv_val).
 * alloc 0: bv points into the buffer, where a NUL is written after the
 * value (see ber_init_no_copy for borrowed data). */
KEB_EXPORT ber_tag_t ber_get_stringbv(BerElement *ber, struct berval *bv, int alloc);
/* *buf = a new NUL-terminated copy (free it); NULL on failure. */
KEB_EXPORT ber_tag_t ber_get_stringa(BerElement *ber, char **buf);
/* *bv = a new berval with a copy (ber_bvfree); NULL on failure. */
KEB_EXPORT ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv);
/* *buf = new bytes (free them), *bit_count = the number of bits. */
KEB_EXPORT ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bit_count);
/* Enters a constructed element, sets *last to its end and peeks its first
 * member (*len = its length). LBER_DEFAULT when it is empty. */
KEB_EXPORT ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last);
/* Peeks the next member; LBER_DEFAULT at last. */
KEB_EXPORT ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, const char *last);

/* A function for the '!' letter of ber_scanf. With undo 0 it decodes and
 * returns -1 to fail; with undo 1 (ber_scanf failed later) it releases what
 * it handed out. */
typedef int (*BERDecodeCallback)(BerElement *ber, void *arg, int undo);

/* Decodes letter by letter, stopping at the first failure; returns the last
 * letter's result, or LBER_DEFAULT. When it fails, everything it handed out
 * (a, o, O, B, v, V, W, M and what '!' undoes) is freed again and those
 * pointers are NULL. Letters and their arguments (exactly these types):
 *   {  [   -             enter a constructed element (v V W M enter it
 *                         themselves when they follow)
 *   }  ]   -             nothing
 *   x      -             skip one element
 *   t      ber_tag_t*    the next element's tag, without moving
 *   T      ber_tag_t*    the next element's tag; moves past tag and length
 *   l      ber_len_t*    the next element's content length, without moving
 *   i  e   ber_int_t*    INTEGER, ENUMERATED (any tag)
 *   b      ber_int_t*    BOOLEAN as 0 or 1
 *   n      -             NULL
 *   a      char**        a new NUL-terminated copy (free it)
 *   s      char*, ber_len_t*   copy into the buffer (as ber_get_stringb)
 *   o      struct berval*      a new copy of the bytes (free bv_val)
 *   O      struct berval**     a new berval (ber_bvfree)
 *   m      struct berval*      points into the buffer
 *   B      char**, ber_len_t*  BIT STRING: new bytes and the bit count
 *   v      char***             the string members of the next constructed
 *                              element as a NULL-terminated array of new
 *                              texts (ber_memvfree); none: NULL
 *   V      struct berval***    the same as new bervals (ber_bvecfree)
 *   W      struct berval**     one array of bervals ended by bv_val NULL;
 *                              free each bv_val, then the array
 *   M      void**, ber_len_t* count, ber_len_t offset   in place into a new
 *                              array of records (free the array only): on
 *                              entry *count is the record size, offset the
 *                              position of a struct berval in each record;
 *                              on return *count is the number of values and
 *                              the record after the last has bv_val NULL
 *   !      BERDecodeCallback, void*   fn(ber, arg, 0) is the letter's result
 * Any other letter fails. */
KEB_EXPORT ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...);

/* ======================================== wire buffers and socket transport */

/* The wire octets of one message. start lies 4 octets into memory, leaving
 * room for the length prefix of a wrapped frame. */
typedef struct ldapbuffer {
    size_t size; /* allocated octets */
    unsigned char *memory;
    unsigned char *start;
    unsigned char *end;    /* after the last octet */
    unsigned char *cursor; /* next octet to send or to fill */
} ldapbuffer;

/* The TCP connection of a handle. The type is `struct ldapsocket`: the bare
 * name is the function that resets it (as with struct stat and stat). */
struct ldapsocket {
    int fd;          /* -1 when closed */
    int nonblocking; /* 1: send and receive never wait */
    int recv_state;  /* 0: a header comes next, 1: the body */
    struct sockaddr_in peer;
    unsigned char header[6]; /* header octets read so far */
    unsigned header_len;
};

/* Sizes buf for n octets (start..end), reusing its memory when it is large
 * enough. Returns 0, or LDAP_NO_MEMORY. */
int ldapbuffer_init(ldapbuffer *buf, size_t n);
/* Sizes buf for the berval's octets and copies them. 0 or LDAP_NO_MEMORY. */
int ldapbuffer_init_from_berval(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer,
                                const struct berval *bv);
/* *out = a decoding element over a copy of start..end (NULL when that
 * fails). Returns 0. */
int ldapbuffer_to_BerElement(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer,
                             BerElement **out);
/* Frees the memory and zeroes the record. */
void ldapbuffer_deinit(ldapbuffer *buf);

/* Resets the record: closed, blocking, header state. */
void ldapsocket(struct ldapsocket *sock);
/* Closes an open descriptor and resets the record. */
void ldapsocket_close(struct ldapsocket *sock);
/* Connects to host (dotted IPv4 or a name resolved to IPv4) and port,
 * without limit. With nonblocking the descriptor gets O_NONBLOCK; the
 * record's flag is left alone. 0, LDAP_NO_MEMORY (no socket) or
 * LDAP_CONNECT_ERROR; on failure the record is closed. */
int ldapsocket_connect(struct ldapsocket *sock, int nonblocking, const char *host, int port);
/* Accepts one connection from a listening descriptor into sock. 0, or -1
 * with the record closed. */
int ldapsocket_accept(int listener, int nonblocking, struct ldapsocket *sock);
/* Pushes buf from its cursor (resume) or from its start (a fresh send; with
 * wrapped, the 4-octet length prefix is written before start first).
 * seconds: NULL waits without limit, else the budget, counted down and
 * written back. Returns 0 when the end went out, LDAP_BUSY when a part is
 * left (non-blocking), LDAP_TIMEOUT, LDAP_CONNECT_ERROR (the peer is gone)
 * or LDAP_SOCKET_ERROR. */
int ldapsocket_send(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                    int *seconds);
/* Reads one message (plain: one BER SEQUENCE of any definite length form)
 * or one frame (wrapped: a 4-octet length and the token) into buf.
 * Returns 0 when it is complete, LDAP_BUSY (non-blocking, continue with
 * resume 1), LDAP_TIMEOUT, LDAP_CONNECT_ERROR, LDAP_DECODING_ERROR (not a
 * message header), LDAP_MESSAGE_TOO_LARGE (above max) or LDAP_NO_MEMORY. */
int ldapsocket_recv(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped, int *seconds,
                    unsigned max);
/* Write or read n octets on fd, waiting at most *seconds (NULL: no limit;
 * the budget is counted down and written back). Return the count moved,
 * which is short when the peer closed (recv) or a call failed; -1 with
 * errno ETIMEDOUT when the budget ran out. */
int ldapsocket_send_w_timeout(int fd, const void *data, size_t n, int *seconds);
int ldapsocket_recv_w_timeout(int fd, void *buffer, size_t n, int flags, int *seconds);
/* For a header beginning 0x30 and a definite length (short form, or long
 * form with 1 to 4 octets), *len = the whole message length, header
 * included. 0, or -1 for anything else.
 * REQUIRES: the header's length octets are readable (up to 6 octets). */
int ldapsocket_ldap_message_length(const unsigned char *header, unsigned *len);

/* ======================================================= connection handle */

/* The connection handle (its record and functions follow in this section). */
typedef struct ldap LDAP;
/* One message going out or coming in (record in "messages and results"). */
typedef struct ldapmsg LDAPMessage;

#define LDAP_MAGIC 0xdeadf00du
#define LDAP_VERSION3 3
#define LDAP_PORT 389
/* Default maximum incoming size, also announced as our receive buffer in
 * the security-layer negotiation. */
#define LDAP_DEFAULT_MAX_INCOMING 0xfffff

/* Security layers (RFC 2222), a mask. */
#define LDAP_SEC_LAYER_NONE 0x01
#define LDAP_SEC_LAYER_INTEGRITY 0x02
#define LDAP_SEC_LAYER_CONFIDENTIALITY 0x04

/* Options of ldap_set_option (value) and ldap_get_option (out). */
#define LDAP_OPT_PROTOCOL_VERSION 1 /* int*; only 3 is accepted */
#define LDAP_OPT_RESERVED 2         /* accepted and ignored */
#define LDAP_OPT_MAX_INCOMING 3     /* int* */
#define LDAP_OPT_SERVER_MAXBUF 4    /* int*: the server's maximum wrap token */
#define LDAP_OPT_SECURITY_LAYER 5   /* char* (one octet, a mask) */
#define LDAP_OPT_GSS_CONTEXT \
    6 /* set: the gss_ctx_id_t itself, taken over;
                                       get: gss_ctx_id_t*, still the handle's */
#define LDAP_OPT_DEFAULT_BASE \
    7 /* set: char*, copied; get: char**, a new
                                       copy (free it) or NULL */

/* One connection to one directory server. Made by ldap_init, released by
 * ldap_unbind; the fields are the handle's own (read them through the
 * functions). */
struct ldap {
    uint32_t ld_magic;          /* LDAP_MAGIC while valid */
    LDAPMessage *ld_send_first; /* send queue; the first is being pushed */
    LDAPMessage *ld_send_last;
    LDAPMessage *ld_recv_first; /* received, not yet handed out */
    LDAPMessage *ld_recv_last;
    LDAPMessage *ld_sending;   /* push begun, not finished */
    LDAPMessage *ld_receiving; /* header or body read in part */
    struct ldapsocket ld_sock;
    int ld_version;
    uint32_t ld_max_incoming;
    uint32_t ld_server_maxbuf;
    int ld_sizelimit;
    int ld_timelimit;
    unsigned char ld_sec_layer; /* LDAP_SEC_LAYER_* mask after a bind, else 1 */
    char *ld_defbase;
    gss_ctx_id_t ld_gss_ctx;
    int32_t ld_last_msgid;
    int32_t ld_bind_msgid; /* the bind in progress: its response is not unwrapped */
    char *ld_hosts;        /* names, each NUL-terminated, the list ends with a second NUL */
    int ld_port;
    int ld_errno;
    char *ld_error;
    char *ld_matched;
    int ld_nonblocking;
    /* The host name the socket is connected to (the GSS service's host). */
    char *ld_host;
    /* Ids whose final response is still to come. Anything that arrives for
     * another id is dropped, so a long-lived connection does not collect
     * responses nobody will read. */
    int32_t *ld_pending;
    size_t ld_pending_count;
    size_t ld_pending_cap;
    /* Security layer: unwrapped octets not yet split into messages (a
     * message may span wrap tokens, a token may hold several messages). */
    unsigned char *ld_stream;
    size_t ld_stream_len;
    size_t ld_stream_cap;
    /* What the receive list holds (ld_recv_first..): messages and their
     * octets. Past LDAP_MAX_QUEUED_RESPONSES or LDAP_MAX_QUEUED_OCTETS the
     * connection is dropped (LDAP_SERVER_DOWN): a server that floods
     * responses for a request still in progress gets no unbounded memory. */
    size_t ld_recv_count;
    size_t ld_recv_octets;
};

/* The bounds of a handle's receive list (see ld_recv_count). */
#define LDAP_MAX_QUEUED_RESPONSES 16384
#define LDAP_MAX_QUEUED_OCTETS (64u * 1024u * 1024u)

/* A new unconnected handle for the blank-separated hosts (NULL: none) and
 * port: version 3, maximum incoming size LDAP_DEFAULT_MAX_INCOMING, no
 * security layer, blocking. Nothing is sent. NULL when memory runs out.
 * Release with ldap_unbind. */
KEB_EXPORT LDAP *ldap_init(const char *hosts, int port);
/* A copy of hosts with each run of blanks turned into one NUL (no empty
 * names) and a second NUL at the end. NULL when memory runs out. */
char *libldap_servers_init(const char *hosts);
/* Closes the connection (no UnbindRequest is sent) and frees the handle
 * with every message it still holds; messages handed out stay the
 * caller's. Returns 1 when responses or requests were still queued, else
 * 0 (also for a NULL or invalid handle, which is left alone). */
KEB_EXPORT int ldap_unbind(LDAP *ld);
/* The teardown of ldap_unbind. */
int libldap_deinit(LDAP *ld);

/* Options (LDAP_OPT_*). Return 0; LDAP_PARAM_ERROR for an invalid handle
 * or a NULL value/out where one is needed; LDAP_NOT_SUPPORTED for a version
 * other than 3; LDAP_NO_MEMORY. Unknown options are ignored (0). */
KEB_EXPORT int ldap_set_option(LDAP *ld, int option, const void *value);
KEB_EXPORT int ldap_get_option(LDAP *ld, int option, void *out);
int libldap_options_set_default(LDAP *ld);
/* Deletes the GSS context and frees the default base. */
void libldap_options_free(LDAP *ld);

/* The handle's last result code; *matched and *errmsg (either may be NULL)
 * point at the handle's own texts (do not free; NULL when none). -1 for a
 * NULL or invalid handle. */
KEB_EXPORT int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg);
/* Records code with a copy of text, or the code's default text. */
void libldap_set_lderrno(LDAP *ld, int code, const char *text);
/* *text = a new default text for code (free it). 0 or LDAP_NO_MEMORY. */
int libldap_get_default_errmsg(int code, char **text);
/* 1 when ld is a handle made by ldap_init and not yet released. */
int libldap_is_valid(const LDAP *ld);

/* 1 when the socket is open. */
int libldap_is_connected(LDAP *ld);
/* Connects to the first host of the list that accepts, unless connected:
 * 0, or LDAP_CONNECT_ERROR (recorded) when none does. */
int libldap_connect(LDAP *ld);
void libldap_disconnect(LDAP *ld);

/* on nonzero: requests and ldap_result never wait; they return LDAP_BUSY
 * when a transfer stopped part-way (it continues on the next call).
 * Returns 0 or LDAP_PARAM_ERROR. */
KEB_EXPORT int ldap_nonblocking(LDAP *ld, int on);
/* *readfd = the socket while a response is being read, else -1; *writefd
 * = the socket while a request is being pushed, else -1. 0 or
 * LDAP_PARAM_ERROR. */
KEB_EXPORT int ldap_nonblocking_get_fds(LDAP *ld, int *readfd, int *writefd);

/* ======================================================= controls and paging */

/* One control. Lists of controls are NULL-terminated arrays of pointers. */
typedef struct ldapcontrol {
    char *ldctl_oid;           /* control type, owned */
    struct berval ldctl_value; /* owned bytes; bv_val NULL: no value */
    char ldctl_iscritical;     /* nonzero: critical */
} LDAPControl;

/* Simple Paged Results (RFC 2696). */
#define LDAP_CONTROL_PAGEDRESULTS "1.2.840.113556.1.4.319"

/* Writes ctrls as a request's controls (0xA0 holding one SEQUENCE per
 * control: type, criticality only when true, value only when present).
 * A NULL or empty list writes nothing. Returns 0, LDAP_PARAM_ERROR when an
 * element cannot be written, LDAP_ENCODING_ERROR when closing fails. */
KEB_EXPORT int libldap_controls_put(LDAPControl **ctrls, BerElement *ber);

/* Reads a response's controls at ber's cursor. ctrlsp NULL: nothing done,
 * 0. Otherwise *ctrlsp = NULL first; 0 with *ctrlsp NULL when no octets
 * remain or the next element is not 0xA0; LDAP_DECODING_ERROR when that
 * element cannot be read; 0 with a new list (ldap_controls_free; an empty
 * 0xA0 gives a list holding only the NULL). On failure (LDAP_NO_MEMORY,
 * LDAP_DECODING_ERROR) nothing is left allocated and *ctrlsp is NULL. */
KEB_EXPORT int libldap_controls_get(BerElement *ber, LDAPControl ***ctrlsp);

/* Free a control (type, value, record) and a control list. NULL ignored. */
KEB_EXPORT void ldap_control_free(LDAPControl *ctrl);
KEB_EXPORT void ldap_controls_free(LDAPControl **ctrls);

/* *ctrlp = a new paged-results control (ldap_control_free) asking for
 * pages of pagesize entries, continuing after cookie (NULL or empty: the
 * first page), critical when iscritical is nonzero.
 * REQUIRES: ld a valid handle (it only records failures).
 * Returns 0; LDAP_PARAM_ERROR for an invalid ld, a NULL ctrlp or an
 * encoding failure; LDAP_NO_MEMORY. On failure *ctrlp is NULL. */
KEB_EXPORT int ldap_create_page_control(LDAP *ld, int pagesize, struct berval *cookie,
                                        char iscritical, LDAPControl **ctrlp);

/* Finds the first paged-results control in ctrls and decodes it:
 * *countp = the server's estimate of the result size, *cookiep = a new
 * berval with the cookie (ber_bvfree; bv_len 0 when there is no further
 * page). Returns 0; LDAP_PARAM_ERROR for an invalid ld, a NULL argument,
 * no such control or a value that does not decode; LDAP_NO_MEMORY. The
 * outcome, 0 included, is recorded in ld. */
KEB_EXPORT int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, int *countp,
                                       struct berval **cookiep);

/* ============================================================ search filters */

/* Deepest nesting of and/or/not that a filter may have. */
#define LDAP_FILTER_MAX_DEPTH 64

/* Compiles filter, in the string form of RFC 4515 (with both the \XX and
 * the older \( \) \* \\ escapes), into ber as one Filter. Text without
 * parentheses is one simple item ("cn=abc"). Returns 0; -1 when the text is
 * not one valid filter (nesting deeper than LDAP_FILTER_MAX_DEPTH, or two
 * filters in a row, included); LDAP_NO_MEMORY. After a failure the element
 * holds a partly written filter and must be discarded. */
KEB_EXPORT int libldap_filter_put(BerElement *ber, const char *filter);

/* ===================================================== messages and results */

/* Protocol-op tags of responses (ldap_result returns them). */
#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6B
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78
#define LDAP_RES_INTERMEDIATE 0x79

struct ldapmsg {
    uint32_t lm_magic; /* LDAP_MAGIC while valid */
    LDAPMessage *lm_next;
    LDAPMessage *lm_prev;
    ldapbuffer lm_buf; /* wire octets */
    int lm_wrapped;    /* travels GSS-wrapped */
    int32_t lm_msgid;
    ber_tag_t lm_msgtype; /* protocol-op tag */
    BerElement *lm_ber;   /* outgoing: the encoder state; incoming: a
                            decoding element over a copy of the message */
};

/* A zeroed message with id and flag; NULL when memory runs out. */
LDAPMessage *libldap_message_create(int msgid, int wrapped);
/* A message whose buffer holds ber's octets, as GSS frames when wrapped.
 * On success the message holds ber; NULL (ber not taken) on failure. */
LDAPMessage *libldap_message_create_from_ber(LDAP *ld, int msgid, BerElement *ber, int wrapped);
/* Connects when needed, queues the request ber and pushes the queue. ber
 * belongs to the message layer from this call on, whatever the result.
 * Blocking handle: the push finishes (0) or fails (LDAP_TIMEOUT never: it
 * waits without limit; LDAP_CONNECT_ERROR, LDAP_SOCKET_ERROR). Non-blocking
 * handle: LDAP_BUSY when part stays queued; ldap_result pushes the rest. */
int libldap_message_send(LDAP *ld, int msgid, int wrapped, BerElement *ber);
/* Pushes the send queue with the whole-second budget *seconds (NULL: no
 * limit). 0 when it is empty, else the code that stopped it. */
int libldap_message_send_list(LDAP *ld, int *seconds);
/* Reads until a message with id msgid joins the receive list. 0, or the
 * code that stopped it (LDAP_BUSY and LDAP_TIMEOUT keep the progress). */
int libldap_message_recv_list(LDAP *ld, int msgid, int wrapped, int *seconds);
/* Decodes msg's id and tag and appends it to the receive list, or frees it
 * when nobody waits for its id any more. *found = 1 when it is msgid's.
 * 0, LDAP_NO_MEMORY or LDAP_DECODING_ERROR (msg freed). */
int libldap_message_add_to_recvlist(LDAP *ld, LDAPMessage *msg, int msgid, int *found);
/* Unwraps msg (one GSS frame), adds every message completed by its octets
 * and keeps an incomplete tail for the next frame. msg is freed. 0,
 * LDAP_DECODING_ERROR, LDAP_MESSAGE_TOO_LARGE or LDAP_NO_MEMORY. */
int libldap_message_add_wrapped_to_recvlist(LDAP *ld, LDAPMessage *msg, int msgid, int *found);
/* *msg = the first received message with id msgid (unlinked, the
 * caller's), reading for it when there is none yet. 0 or the receive
 * result (*msg NULL). */
int libldap_message_recv(LDAP *ld, int msgid, int wrapped, int *seconds, LDAPMessage **msg);
/* Frees buffer, BerElement and record; NULL is ignored. */
void libldap_message_free(LDAPMessage *msg);
/* Re-reads msg's id and tag and frees it. Returns the tag,
 * LDAP_DECODING_ERROR (freed all the same), or LDAP_PARAM_ERROR for NULL
 * or a wrong magic (nothing freed). */
KEB_EXPORT int ldap_msgfree(LDAPMessage *msg);
/* Moves msg's element to its start and decodes its id and protocol-op tag
 * (peeked, not consumed). 0 or LDAP_DECODING_ERROR. */
int libldap_parse_msgid_and_protoop(LDAPMessage *msg);
/* For n octets that begin an LDAP message (0x30 and a definite length in
 * any form): *header = its header octets, *len = its content length.
 * Returns 0; 1 when the header is not complete in n octets; -1 when it is
 * not a message header. */
int libldap_parse_ldap_message_length(const unsigned char *octets, size_t n, size_t *header,
                                      size_t *len);
/* Drops what was received for msgid and any response to it that arrives
 * later (a caller that gives up on a request calls it). 0 or
 * LDAP_PARAM_ERROR. */
int libldap_forget_msgid(LDAP *ld, int msgid);

/* Waits for the next response to msgid and hands it out in *res (the
 * caller's: ldap_msgfree, or a parse function's freeit). There is no
 * wildcard: responses to other ids stay for later calls.
 * all must be 0 (else LDAP_NOT_SUPPORTED). timeout NULL: no limit; {0, 0}
 * is refused (LDAP_PARAM_ERROR); otherwise the budget for the push of queued
 * requests and the read together, counted down on the monotonic clock and
 * written back as what is left ({0, 0} when it ran out), so that a caller
 * that passes the same timeval to each call gives them one budget.
 * Returns the response's protocol-op tag; LDAP_BUSY (non-blocking: call
 * again when the descriptors are ready); 0 on time-out (LDAP_TIMEOUT
 * recorded); -1 on any other failure (its code recorded). */
KEB_EXPORT int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                           LDAPMessage **res);

/* Fills buf with ber's octets; with gss_ctx, as GSS frames (4-octet length
 * and token), each token at most max_token octets (0: no limit), sealed
 * when layer has LDAP_SEC_LAYER_CONFIDENTIALITY. 0, LDAP_ENCODING_ERROR
 * (empty encoding, wrap failure) or LDAP_NO_MEMORY. */
int ldapbuffer_init_from_BerElement(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer,
                                    BerElement *ber, uint32_t max_token);
/* gss_wrap of in (sealed when layer has the confidentiality bit, QOP 0);
 * out->bv_val is malloc'd (free it). 0 or LDAP_ENCODING_ERROR. */
int ldapgss_wrap(gss_ctx_id_t gss_ctx, unsigned char layer, const struct berval *in,
                 struct berval *out);
/* gss_unwrap of in; out->bv_val is malloc'd. 0 or LDAP_DECODING_ERROR. */
int ldapgss_unwrap(gss_ctx_id_t gss_ctx, const struct berval *in, struct berval *out);

/* =============================================================== operations */

#define LDAP_SCOPE_BASE 0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE 2

#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80 /* the values are struct berval* */
/* The bits of mod_op that go on the wire; higher bits are the caller's. */
#define LDAP_MOD_OP_MASK 0x7F

/* One attribute change of an add or a modify. */
typedef struct ldapmod {
    int mod_op;     /* LDAP_MOD_ADD/DELETE/REPLACE, | LDAP_MOD_BVALUES */
    char *mod_type; /* attribute name */
    union {
        char **modv_strvals;        /* NULL-terminated texts */
        struct berval **modv_bvals; /* with LDAP_MOD_BVALUES */
    } mod_vals;
} LDAPMod;
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

/* Requests. Each encodes one request, gives it the next message id
 * (*msgidp), queues it and pushes it (see libldap_message_send); the
 * response comes through ldap_result. Returns 0 when the request went out,
 * LDAP_BUSY (non-blocking only) when part of it waits for ldap_result, or a
 * failure (recorded): LDAP_PARAM_ERROR, LDAP_NO_MEMORY, LDAP_ENCODING_ERROR,
 * LDAP_CONNECT_ERROR, LDAP_SOCKET_ERROR. clientctrls are ignored. */
KEB_EXPORT int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                            LDAPControl **clientctrls, int *msgidp);
KEB_EXPORT int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, int *msgidp);
KEB_EXPORT int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, int *msgidp);
/* base NULL: the default base (option 7) or ""; filter NULL:
 * "(objectclass=*)"; attrs NULL: all; sizelimit 0: the handle's default;
 * timeout: sent as the time limit (tv_sec, plus one when tv_usec is not 0;
 * {0, 0} is refused; NULL: the handle's default) and bounds the connect.
 * A filter that does not compile gives LDAP_FILTER_ERROR. */
KEB_EXPORT int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter,
                               char **attrs, int attrsonly, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                               int *msgidp);
/* An AbandonRequest for msgid: the server stops sending its results, and
 * whatever still arrives for it is dropped (libldap_forget_msgid). The
 * server sends no response. An unconnected handle sends nothing. Returns 0;
 * LDAP_BUSY when part of the request waits for the next send on the handle;
 * LDAP_PARAM_ERROR, LDAP_NO_MEMORY, LDAP_ENCODING_ERROR, LDAP_CONNECT_ERROR,
 * LDAP_SOCKET_ERROR (recorded). clientctrls are ignored. */
KEB_EXPORT int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls,
                                LDAPControl **clientctrls);
/* A SASL BindRequest (never wrapped). *msgidp is 0 once the arguments
 * pass; LDAP_CONTROL_NOT_FOUND when controls are given,
 * LDAP_AUTH_UNKNOWN without a mechanism. */
KEB_EXPORT int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
/* Frees each change (values as bervals with LDAP_MOD_BVALUES, as texts
 * otherwise), and the array when freemods is set. NULL is ignored. */
KEB_EXPORT void ldap_mods_free(LDAPMod **mods, int freemods);

/* Takes apart a response that carries an LDAPResult. Returns 0 when it
 * decoded: the server's code is in *errcodep and recorded in the handle
 * with its text and matched DN; the out-texts (any may be NULL) are new
 * copies, *referralsp a NULL-terminated array (ber_memvfree), *serverctrlsp
 * the response controls (ldap_controls_free). Otherwise
 * LDAP_DECODING_ERROR, -1 (controls) or LDAP_PARAM_ERROR. res is freed when
 * freeit is set, whatever the outcome (not an invalid res). */
KEB_EXPORT int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                                 char **errmsgp, char ***referralsp, LDAPControl ***serverctrlsp,
                                 int freeit);
int libldap_parse_result(LDAP *ld, BerElement *ber, int *errcodep, char **errmsgp,
                         char **matcheddnp, char ***referralsp);
/* A BindResponse: *servercredp = the server's SASL credentials (a new
 * berval, NULL when it sent none). Returns the server's result code or
 * LDAP_DECODING_ERROR / LDAP_PARAM_ERROR. */
KEB_EXPORT int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                           int freeit);
/* A SearchResultReference: *referralsp = its URLs (ber_memvfree). */
KEB_EXPORT int ldap_parse_reference(LDAP *ld, LDAPMessage *res, char ***referralsp,
                                    LDAPControl ***serverctrlsp, int freeit);

/* Entries (a SearchResultEntry; else LDAP_PARAM_ERROR is recorded). */
/* A new copy of the entry's DN (free it); NULL with LDAP_DECODING_ERROR. */
KEB_EXPORT char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);
/* The first attribute's name (free it); *berp = the iteration state for
 * ldap_next_attribute (release with ber_free(ber, 0)). NULL when the entry
 * has no attribute or does not decode (*berp NULL then). */
KEB_EXPORT char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berp);
/* The next name (free it); NULL at the end of the attribute list. */
KEB_EXPORT char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
/* The values of attr (compared ignoring case; a ranged attribute
 * "attr;range=..." matches too and records LDAP_PARTIAL_VALUES) as a
 * NULL-terminated array (ldap_value_free). NULL with LDAP_NO_SUCH_ATTRIBUTE
 * when the entry lacks it. */
KEB_EXPORT char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr);
/* The same as bervals (ldap_value_free_len); an absent attribute gives
 * NULL with LDAP_DECODING_ERROR. */
KEB_EXPORT struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);
KEB_EXPORT int ldap_count_values(char **vals);
KEB_EXPORT int ldap_count_values_len(struct berval **vals);
KEB_EXPORT void ldap_value_free(char **vals);
KEB_EXPORT void ldap_value_free_len(struct berval **vals);

/* ======================================================== SASL/GSSAPI bind */

/* Binds with SASL GSSAPI (Kerberos 5) as cred (GSS_C_NO_CREDENTIAL: the
 * default credentials, which follow KRB5CCNAME) to the service
 * "ldap@<host connected>", negotiates the security layer and installs it,
 * the server's maximum token and the context (options 4, 5, 6): from then
 * on every request but a bind is wrapped and every response unwrapped.
 * timeout (NULL: no limit) bounds the connect and each response, counted
 * down. Returns 0; LDAP_PARAM_ERROR; LDAP_NO_MEMORY; LDAP_INVALID_CREDENTIALS
 * for any GSS-API failure or a refused bind; LDAP_TIMEOUT; the request's or
 * ldap_result's code. Failures are recorded; nothing of the context stays. */
KEB_EXPORT int ldap_gsssasl_bind_s(LDAP *ld, gss_cred_id_t cred, struct timeval *timeout);
/* Unwraps the server's layer token: *layers = octet 0, *max = octets 1-3.
 * GSS_S_FAILURE for fewer than four octets. */
OM_uint32 libldap_gsssasl_unwrap_token(gss_ctx_id_t ctx, gss_buffer_t in, unsigned char *layers,
                                       unsigned *max);
/* Wraps our answer (layer, the low 24 bits of max), without confidentiality,
 * into out (gss_release_buffer). */
OM_uint32 libldap_gsssasl_wrap_token(gss_ctx_id_t ctx, unsigned char layer, unsigned max,
                                     gss_cred_id_t cred, gss_buffer_t out);

KEB_END_DECLS
