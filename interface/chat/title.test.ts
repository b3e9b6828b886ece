import { describe, expect, test } from "vitest";
import { titleFromMessage } from "./title";

describe("titleFromMessage", () => {
  test.each([
    ["filler words dropped", "Please check why the build renders blank", "Why build blank"],
    ["leading Markdown removed", "# fix the login", "Fix login"],
    ["one word left keeps the whole line", "Hello!", "Hello!"],
    ["only stop words keeps the line", "can you help me", "Can you help me"],
    ["blank text", "   \n\t ", "New chat"],
    ["only markup", "### > - *", "New chat"],
    ["first line only, CRLF", "deploy staging now\r\nsecond line words here", "Deploy staging now"],
    ["quote and list markers", ">  - * refactor   the parser", "Refactor parser"],
    [
      "at most six words",
      "alpha beta gamma delta epsilon zeta eta theta",
      "Alpha beta gamma delta epsilon zeta",
    ],
    [
      "punctuation stripped at word edges, keeping + # . - at the end",
      "(why) does C++ and C# break node.js v1.2- builds?",
      "Why does C++ C# break node.js",
    ],
    [
      "stop words compared without apostrophes and dots",
      "what's I'm it. the rest works",
      "Rest works",
    ],
    ["curly apostrophe", "what’s wrong here", "Wrong here"],
    ["letters of any script", "¿qué pasa con el servidor?", "Qué pasa con el servidor"],
    ["first letter upper-cased only", "iOS build fails", "IOS build fails"],
  ])("%s", (_name, text, title) => {
    expect(titleFromMessage(text)).toBe(title);
  });

  test("a long line that keeps fewer than two words is cut to 59 characters and an ellipsis", () => {
    const line = `${"x".repeat(40)}-${"y".repeat(29)}`; // 70 characters, one word
    const title = titleFromMessage(line);
    expect(title).toBe(`X${"x".repeat(39)}-${"y".repeat(18)}…`);
    expect(Array.from(title)).toHaveLength(60);
  });

  test("trailing white space before the cut is removed", () => {
    const line = `${"a".repeat(58)} ${"b".repeat(20)}`; // the 59th character is the blank
    expect(titleFromMessage(line)).toBe(`A${"a".repeat(57)}…`);
  });

  test("exactly 60 characters is kept whole", () => {
    const line = "z".repeat(60);
    expect(titleFromMessage(line)).toBe(`Z${"z".repeat(59)}`);
  });
});
