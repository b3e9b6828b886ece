// Signs a browser page in through the local API's login page and waits for
// the chat layout (the first-run flow taken as done).
import { expect, type Page } from "@playwright/test";

export async function signIn(page: Page, origin: string, email: string): Promise<void> {
  // These tests are not about the first-run flow: it is taken as done.
  await page.addInitScript(() => localStorage.setItem("lumenary.onboarded", "1"));
  await page.goto(`${origin}/`);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("#email").fill(email);
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
}
