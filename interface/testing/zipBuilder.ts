// Builds small ZIP archives byte by byte for the import tests: stored and
// Deflate entries, any method number, and ZIP64 records on demand, so each
// case shows exactly the structure it is about.
import { deflateSync } from "fflate";

export interface ZipSpec {
  name: string;
  text: string;
  /** 0 stored (default), 8 Deflate, anything else is written as is. */
  method?: number;
}

const encoder = new TextEncoder();

export function buildZip(entries: ZipSpec[], options: { zip64?: boolean } = {}): Uint8Array {
  const chunks: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const raw = encoder.encode(entry.text);
    const method = entry.method ?? 0;
    const data = method === 8 ? deflateSync(raw) : raw;
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(8, method, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, raw.length, true);
    local.setUint16(26, name.length, true);
    chunks.push(new Uint8Array(local.buffer), name, data);

    const extra = options.zip64 ? new DataView(new ArrayBuffer(28)) : undefined;
    if (extra) {
      extra.setUint16(0, 0x0001, true);
      extra.setUint16(2, 24, true);
      extra.setBigUint64(4, BigInt(raw.length), true);
      extra.setBigUint64(12, BigInt(data.length), true);
      extra.setBigUint64(20, BigInt(offset), true);
    }
    const head = new DataView(new ArrayBuffer(46));
    head.setUint32(0, 0x02014b50, true);
    head.setUint16(4, 45, true);
    head.setUint16(6, 20, true);
    head.setUint16(10, method, true);
    head.setUint32(20, extra ? 0xffffffff : data.length, true);
    head.setUint32(24, extra ? 0xffffffff : raw.length, true);
    head.setUint16(28, name.length, true);
    head.setUint16(30, extra ? 28 : 0, true);
    head.setUint32(42, extra ? 0xffffffff : offset, true);
    central.push(new Uint8Array(head.buffer), name);
    if (extra) central.push(new Uint8Array(extra.buffer));
    offset += 30 + name.length + data.length;
  }
  const directorySize = central.reduce((sum, c) => sum + c.length, 0);
  const directoryOffset = offset;
  chunks.push(...central);
  if (options.zip64) {
    const record = new DataView(new ArrayBuffer(56));
    record.setUint32(0, 0x06064b50, true);
    record.setBigUint64(4, 44n, true);
    record.setBigUint64(24, BigInt(entries.length), true);
    record.setBigUint64(32, BigInt(entries.length), true);
    record.setBigUint64(40, BigInt(directorySize), true);
    record.setBigUint64(48, BigInt(directoryOffset), true);
    const locator = new DataView(new ArrayBuffer(20));
    locator.setUint32(0, 0x07064b50, true);
    locator.setBigUint64(8, BigInt(directoryOffset + directorySize), true);
    locator.setUint32(16, 1, true);
    chunks.push(new Uint8Array(record.buffer), new Uint8Array(locator.buffer));
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, options.zip64 ? 0xffff : entries.length, true);
  end.setUint16(10, options.zip64 ? 0xffff : entries.length, true);
  end.setUint32(12, options.zip64 ? 0xffffffff : directorySize, true);
  end.setUint32(16, options.zip64 ? 0xffffffff : directoryOffset, true);
  chunks.push(new Uint8Array(end.buffer));
  const total = chunks.reduce((sum, c) => sum + c.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}
