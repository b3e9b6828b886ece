// Signing in: the sign-in screen and the browser callback page.

export { CallbackScreen, isCallbackPath, resetCallbackForTests } from "./CallbackScreen";
export { SignInScreen, type SignInScreenProps } from "./SignInScreen";
