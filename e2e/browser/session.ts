// Signs a browser page in through the local API's login page and waits for
// the chat layout.
import { expect, type Page } from "@playwright/test";

export async function signIn(page: Page, origin: string, email: string): Promise<void> {
  await page.goto(`${origin}/`);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("#email").fill(email);
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
}
