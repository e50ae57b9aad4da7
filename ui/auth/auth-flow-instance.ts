// The page's one sign-in flow, shared by the dialog and the account menu.
import { toast } from "@/primitives/toaster";
import { createAuthFlow } from "./auth-flow";

export const authFlow = createAuthFlow({ toastSuccess: (message) => toast.success(message) });
