// The PC/SC library of the process, found and bound at run time: the system's pcsc-lite, or
// an alternative library named in the program's configuration file that proves it holds the
// build's handshake key.
#pragma once
#include <winscard.h>

#include <cstdio>
#include <string>

namespace kvx::pcsc {

using EstablishContextFn = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
using ReleaseContextFn = LONG (*)(SCARDCONTEXT);
using ListReadersFn = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
using ConnectFn = LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
using ReconnectFn = LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
using DisconnectFn = LONG (*)(SCARDHANDLE, DWORD);
using BeginTransactionFn = LONG (*)(SCARDHANDLE);
using EndTransactionFn = LONG (*)(SCARDHANDLE, DWORD);
using StatusFn = LONG (*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using GetStatusChangeFn = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
using TransmitFn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);

// One process-wide instance. An empty slot stays empty: callers report SCARD_E_UNEXPECTED.
struct PcscApi {
    void* library = nullptr;
    EstablishContextFn SCardEstablishContext = nullptr;
    ReleaseContextFn SCardReleaseContext = nullptr;
    ListReadersFn SCardListReaders = nullptr;
    ConnectFn SCardConnect = nullptr;
    ReconnectFn SCardReconnect = nullptr;
    DisconnectFn SCardDisconnect = nullptr;
    BeginTransactionFn SCardBeginTransaction = nullptr;
    EndTransactionFn SCardEndTransaction = nullptr;
    StatusFn SCardStatus = nullptr;
    GetStatusChangeFn SCardGetStatusChange = nullptr;
    TransmitFn SCardTransmit = nullptr;
    const SCARD_IO_REQUEST* t0_pci = nullptr;
    const SCARD_IO_REQUEST* t1_pci = nullptr;
    const SCARD_IO_REQUEST* raw_pci = nullptr;
};

extern PcscApi pcsc_api;

// Headers for libraries that export no PCI symbols: protocol, then the header's own size.
extern const SCARD_IO_REQUEST builtin_t0_pci, builtin_t1_pci, builtin_raw_pci;

// The system library's name; loaded through the dynamic loader's search.
inline constexpr const char system_library_name[] = "libpcsclite.so.1";

// 1 when a PC/SC library is loaded (now or earlier), 0 when none could be; never raises.
int InitWinScard(int read_configuration);

// SCardEstablishContext through the table, running the loader first while it has no entry.
LONG pcsc_establish_context(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);

// The value of the first line that matches "altscard=%255s", read in pieces of at most 1023
// characters as fgets gives them; false when no line matches.
bool find_altscard(std::FILE* file, std::string* value);

}  // namespace kvx::pcsc
