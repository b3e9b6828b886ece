// A small ZIP reader for export archives: it reads the central directory
// (ZIP64 included) from the end of the file, picks the entries a caller asks
// for by name and decompresses only those, stored or Deflate. Every other
// entry is skipped unread: only the directory and the chosen entry's bytes are
// ever sliced out of the file. Deflate runs in the browser's native
// DecompressionStream, which works off the page's thread, so a 100 MB entry
// never freezes the page.
//
// Every failure is a `ZipFormatError`; callers turn it into their own text.

export class ZipFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ZipFormatError";
  }
}

export interface ZipEntry {
  name: string;
  method: number;
  flags: number;
  compressedSize: number;
  uncompressedSize: number;
  localHeaderOffset: number;
}

const EOCD_SIGNATURE = 0x06054b50;
const ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
const ZIP64_EOCD_SIGNATURE = 0x06064b50;
const CENTRAL_SIGNATURE = 0x02014b50;
const LOCAL_SIGNATURE = 0x04034b50;
const EOCD_SIZE = 22;
const MAX_COMMENT = 0xffff;
const STORED = 0;
const DEFLATE = 8;

async function bytesOf(blob: Blob, start: number, end: number): Promise<DataView> {
  if (start < 0 || end > blob.size || start > end) throw new ZipFormatError("truncated archive");
  const buffer = await blob.slice(start, end).arrayBuffer();
  if (buffer.byteLength !== end - start) throw new ZipFormatError("truncated archive");
  return new DataView(buffer);
}

function uint64(view: DataView, offset: number): number {
  const value = view.getBigUint64(offset, true);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new ZipFormatError("size out of range");
  return Number(value);
}

interface Directory {
  offset: number;
  size: number;
  entries: number;
}

async function findDirectory(file: Blob): Promise<Directory> {
  if (file.size < EOCD_SIZE) throw new ZipFormatError("too small to be a zip archive");
  const tailStart = Math.max(0, file.size - EOCD_SIZE - MAX_COMMENT);
  const tail = await bytesOf(file, tailStart, file.size);
  let eocd = -1;
  for (let i = tail.byteLength - EOCD_SIZE; i >= 0; i--) {
    if (tail.getUint32(i, true) === EOCD_SIGNATURE) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) throw new ZipFormatError("no end of central directory");
  let directory: Directory = {
    entries: tail.getUint16(eocd + 10, true),
    size: tail.getUint32(eocd + 12, true),
    offset: tail.getUint32(eocd + 16, true),
  };
  const needs64 =
    directory.entries === 0xffff ||
    directory.size === 0xffffffff ||
    directory.offset === 0xffffffff;
  const locatorAt = tailStart + eocd - 20;
  if (locatorAt >= 0) {
    const locator = await bytesOf(file, locatorAt, locatorAt + 20);
    if (locator.getUint32(0, true) === ZIP64_LOCATOR_SIGNATURE) {
      const recordAt = uint64(locator, 8);
      const record = await bytesOf(file, recordAt, recordAt + 56);
      if (record.getUint32(0, true) !== ZIP64_EOCD_SIGNATURE) {
        throw new ZipFormatError("bad ZIP64 end of central directory");
      }
      directory = {
        entries: uint64(record, 32),
        size: uint64(record, 40),
        offset: uint64(record, 48),
      };
    } else if (needs64) {
      throw new ZipFormatError("missing ZIP64 locator");
    }
  }
  if (directory.offset + directory.size > file.size) throw new ZipFormatError("truncated archive");
  return directory;
}

/** Every entry of the central directory, in directory order. */
export async function listZipEntries(file: Blob): Promise<ZipEntry[]> {
  const directory = await findDirectory(file);
  const view = await bytesOf(file, directory.offset, directory.offset + directory.size);
  const names = new TextDecoder("utf-8");
  const entries: ZipEntry[] = [];
  let at = 0;
  for (let index = 0; index < directory.entries; index++) {
    if (at + 46 > view.byteLength || view.getUint32(at, true) !== CENTRAL_SIGNATURE) {
      throw new ZipFormatError("bad central directory entry");
    }
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const end = at + 46 + nameLength + extraLength + commentLength;
    if (end > view.byteLength) throw new ZipFormatError("bad central directory entry");
    const entry: ZipEntry = {
      flags: view.getUint16(at + 8, true),
      method: view.getUint16(at + 10, true),
      compressedSize: view.getUint32(at + 20, true),
      uncompressedSize: view.getUint32(at + 24, true),
      localHeaderOffset: view.getUint32(at + 42, true),
      name: names.decode(new Uint8Array(view.buffer, view.byteOffset + at + 46, nameLength)),
    };
    readZip64Extra(view, at + 46 + nameLength, extraLength, entry);
    entries.push(entry);
    at = end;
  }
  return entries;
}

// Sizes and offset that do not fit 32 bits live in the ZIP64 extra field, in
// this order, present only for the fields that hold 0xFFFFFFFF.
function readZip64Extra(view: DataView, start: number, length: number, entry: ZipEntry): void {
  let at = start;
  while (at + 4 <= start + length) {
    const id = view.getUint16(at, true);
    const size = view.getUint16(at + 2, true);
    if (id === 0x0001) {
      let field = at + 4;
      const take = () => {
        if (field + 8 > at + 4 + size) throw new ZipFormatError("short ZIP64 extra field");
        const value = uint64(view, field);
        field += 8;
        return value;
      };
      if (entry.uncompressedSize === 0xffffffff) entry.uncompressedSize = take();
      if (entry.compressedSize === 0xffffffff) entry.compressedSize = take();
      if (entry.localHeaderOffset === 0xffffffff) entry.localHeaderOffset = take();
      return;
    }
    at += 4 + size;
  }
}

/**
 * The entry's uncompressed bytes. `onProgress` hears the bytes produced so far
 * and the size the directory announces.
 */
export async function readZipEntry(
  file: Blob,
  entry: ZipEntry,
  onProgress?: (done: number, total: number) => void,
): Promise<Uint8Array> {
  if (entry.flags & 0x1) throw new ZipFormatError("encrypted entry");
  if (entry.method !== STORED && entry.method !== DEFLATE) {
    throw new ZipFormatError(`unsupported compression method ${entry.method}`);
  }
  const local = await bytesOf(file, entry.localHeaderOffset, entry.localHeaderOffset + 30);
  if (local.getUint32(0, true) !== LOCAL_SIGNATURE) throw new ZipFormatError("bad local header");
  const dataStart =
    entry.localHeaderOffset + 30 + local.getUint16(26, true) + local.getUint16(28, true);
  const dataEnd = dataStart + entry.compressedSize;
  if (dataEnd > file.size) throw new ZipFormatError("truncated archive");
  const data = file.slice(dataStart, dataEnd);
  if (entry.method === STORED) {
    const bytes = new Uint8Array(await data.arrayBuffer());
    onProgress?.(bytes.byteLength, entry.uncompressedSize);
    return bytes;
  }
  const output = new Uint8Array(entry.uncompressedSize);
  let written = 0;
  try {
    const reader = data.stream().pipeThrough(new DecompressionStream("deflate-raw")).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (written + value.byteLength > output.byteLength) {
        throw new ZipFormatError("entry larger than announced");
      }
      output.set(value, written);
      written += value.byteLength;
      onProgress?.(written, entry.uncompressedSize);
    }
  } catch (error) {
    if (error instanceof ZipFormatError) throw error;
    throw new ZipFormatError("corrupt Deflate data");
  }
  if (written !== output.byteLength) throw new ZipFormatError("entry shorter than announced");
  return output;
}

/** The base name of an entry path: the part after the last "/". */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}
